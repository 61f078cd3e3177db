"""A script that ends without closing its client: whatever the client is
doing at that moment, the interpreter exits cleanly, each time."""

import subprocess
import sys
import time

import pytest

import moxel
from conftest import program

# The script around each case: `ran` is set once the case is under way, and
# the script then ends with the client as the case left it.
PRELUDE = """\
import sys, threading
import moxel
DOMAIN = int(sys.argv[1])
ran = threading.Event()
"""
EPILOGUE = """
assert ran.wait(30), "the case never got under way"
print("exiting", flush=True)
"""

# name: (what the script does, whether a callback is still running at exit,
# which leaves the client to end with the process). A case that subscribes
# to "Flow" gets a stream of messages from another process.
CASES = {
    "a client left open": ("""
bus = moxel.Moxel(DOMAIN)
ran.set()
""", False),
    "a subscription whose callback runs": ("""
bus = moxel.Moxel(DOMAIN)
bus.create_sub("Flow", lambda *message: ran.set())
""", False),
    "a callback blocked in a wait": ("""
bus = moxel.Moxel(DOMAIN)
bus.create_sub("Flow", lambda *message: (ran.set(), threading.Event().wait()))
""", True),
    "a callback busy in Python": ("""
def busy(*message):
    ran.set()
    while True:
        pass
bus = moxel.Moxel(DOMAIN)
bus.create_sub("Flow", busy)
""", True),
    "a full subscription nobody reads": ("""
bus = moxel.Moxel(DOMAIN)
inbox = bus.subscribe("Flow", maxsize=1)
if inbox.get(timeout=30):  # the next message fills it: the delivery waits for room
    ran.set()
""", False),
    "a Python thread publishing": ("""
bus = moxel.Moxel(DOMAIN)
bus.create_pub("Out")
def publish():
    while True:
        try:
            bus.publish("Out", "python", "anyone", "command", b"\\x01")
        except RuntimeError:
            return
        ran.set()
threading.Thread(target=publish, daemon=True).start()
""", False),
    "a subscription being iterated": ("""
bus = moxel.Moxel(DOMAIN)
inbox = bus.subscribe("Flow")
def read():
    for message in inbox:
        ran.set()
threading.Thread(target=read, daemon=True).start()
""", False),
    "a Python thread waiting for subscribers": ("""
bus = moxel.Moxel(DOMAIN)
bus.create_pub("Nobody")
def wait():
    ran.set()
    try:
        bus.wait_for_subscribers("Nobody", 1, timeout=60)
    except RuntimeError:
        pass
threading.Thread(target=wait, daemon=True).start()
""", False),
    "a log that keeps every line": ("""
lines = []
bus = moxel.Moxel(DOMAIN, log=lines.append)
bus.create_sub("Flow", lambda *message: ran.set())
""", False),
    "a client being ended on another thread, its callback blocked": ("""
inside = threading.Event()
held = {"bus": moxel.Moxel(DOMAIN)}
held["bus"].create_sub("Flow", lambda *message: (inside.set(), threading.Event().wait()))
def drop():
    inside.wait(30)
    threading.Thread(target=held.clear, daemon=True).start()  # waits for the callback
    ran.set()
threading.Thread(target=drop, daemon=True).start()
""", True),
    "the last reference dropped in its own callback": ("""
held = {"bus": moxel.Moxel(DOMAIN)}
def drop(*message):
    held.pop("bus", None)
    ran.set()
held["bus"].create_sub("Flow", drop)
""", False),
    "an asyncio loop on a thread reading a subscription": ("""
import asyncio
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
bus = moxel.Moxel(DOMAIN)
async def read():
    async for message in bus.subscribe_async("Flow"):
        ran.set()
asyncio.run_coroutine_threadsafe(read(), loop)
""", False),
    "an asyncio subscription nobody reads, its loop left open": ("""
import asyncio
loop = asyncio.new_event_loop()
bus = moxel.Moxel(DOMAIN)
async def subscribe():
    inbox = bus.subscribe_async("Flow", maxsize=1)
    if await inbox.get(timeout=30):  # the next message fills it: the delivery waits for room
        ran.set()
loop.run_until_complete(subscribe())
""", False),
    "an asyncio subscription whose loop closed while it was full": ("""
import asyncio
bus = moxel.Moxel(DOMAIN)
async def subscribe():
    inbox = bus.subscribe_async("Flow", maxsize=1)
    if await inbox.get(timeout=30):
        ran.set()
asyncio.run(subscribe())
""", False),
    "publish_async under way on a loop's thread": ("""
import asyncio
loop = asyncio.new_event_loop()
threading.Thread(target=loop.run_forever, daemon=True).start()
bus = moxel.Moxel(DOMAIN)
bus.create_pub("Out")
async def publish():
    while True:
        try:
            await bus.publish_async("Out", "python", "anyone", "command", b"\\x01")
        except RuntimeError:
            return
        ran.set()
asyncio.run_coroutine_threadsafe(publish(), loop)
""", False),
}

RUNS = 3
FATAL_SIGNS = ("FATAL", "Fatal Python error", "terminate called", "Segmentation fault", "pure virtual")


@pytest.mark.parametrize("case", CASES)
def test_exit_with_a_client_not_closed_is_clean(domain, processes, case):
    body, left_running = CASES[case]
    script = PRELUDE + body + EPILOGUE
    for run in range(RUNS):
        # A flow of its own for each run: a process that ends with a client
        # left running holds up the flow control of the writer it had.
        flow = None
        if '"Flow"' in body:
            flow = processes([program("moxel"), "send", "Flow", "--dest", "python", "--count", "1000000",
                              "--interval", "0.001", "--settle", "0", "--duration", "60", "--wait-ack", "0",
                              "--domain", str(domain)])
        started = time.monotonic()
        child = subprocess.run([sys.executable, "-c", script, str(domain)], capture_output=True, text=True,
                               timeout=60)
        elapsed = time.monotonic() - started
        if flow is not None:
            flow.end()
        said = f"run {run + 1}: exit {child.returncode} after {elapsed:.1f} s\n{child.stdout}{child.stderr}"
        assert child.returncode == 0, said
        assert "exiting" in child.stdout, said
        assert not any(sign in child.stderr for sign in FATAL_SIGNS), said
        assert ("left to end with the process" in child.stderr) == left_running, said
        assert elapsed < moxel.exit_grace + 15, said

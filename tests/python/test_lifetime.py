"""How a client ends: calls racing close(), and clients whose last
reference goes, however they are referred to, taking their threads along."""

import gc
import json
import os
import subprocess
import sys
import threading
import time
import weakref

import moxel
from conftest import program

# Each runs over and over on a thread of its own while another thread
# closes the client; `i` counts the thread's calls.
RACING_CALLS = {
    "publish": "bus.publish('Command', 'racer', 'sink', 'command', bytes(1024), aux1=str(i))",
    "wait_for_subscribers": "bus.wait_for_subscribers('Command', 5, timeout=60)",
    "wait_for_acknowledgments": "bus.wait_for_acknowledgments('Command', timeout=60)",
    "create_pub": "bus.create_pub('Other' + str(i % 20))",
    "create_sub": "bus.create_sub('Command', lambda *message: None) if i < 20 else bus.subscription_counts('Command')",
    "subscribe": "bus.subscribe('Command') if i < 20 else bus.subscription_counts('Command')",
    "subscription_counts": "bus.subscription_counts('Command')",
}

RACE = """\
import json, sys, threading, time
import moxel
domain, rounds = int(sys.argv[1]), int(sys.argv[2])
calls = json.loads(sys.argv[3])
outcome = {name: {"completed": 0, "raised": 0, "unexpected": []} for name in calls}
longest_close = 0.0
for round in range(rounds):
    bus = moxel.Moxel(domain, participant_name="racer")
    bus.create_pub("Command")
    bus.wait_for_subscribers("Command", 1, timeout=20)
    bus.publish("Command", "racer", "sink", "command")  # once discovery has settled
    under_way = threading.Barrier(len(calls) + 1)

    def race(name, call):
        tally, i, code = outcome[name], 0, compile(call, name, "exec")
        under_way.wait()
        while True:
            try:
                exec(code, {"bus": bus, "i": i})
                tally["completed"] += 1
                i += 1
            except RuntimeError as error:
                if "closed" not in str(error):
                    tally["unexpected"].append(repr(error))
                tally["raised"] += 1
                return
            except Exception as error:
                tally["unexpected"].append(repr(error))
                return

    threads = [threading.Thread(target=race, args=item) for item in calls.items()]
    for thread in threads:
        thread.start()
    under_way.wait()
    time.sleep(0.1)
    started = time.monotonic()
    bus.close()
    longest_close = max(longest_close, time.monotonic() - started)
    for thread in threads:
        thread.join(20)
    if any(thread.is_alive() for thread in threads):
        print(json.dumps({"stuck": [name for name, t in zip(calls, threads) if t.is_alive()]}), flush=True)
        sys.exit(3)
print(json.dumps({"outcome": outcome, "longest_close": longest_close}), flush=True)
"""


def test_calls_racing_close_complete_or_raise_runtime_error(domain, processes):
    rounds = 8
    # A subscriber in another process, so that publish sends and waits for room.
    processes([program("moxel"), "stats", "Command", "--domain", str(domain)])
    try:
        child = subprocess.run([sys.executable, "-c", RACE, str(domain), str(rounds), json.dumps(RACING_CALLS)],
                               capture_output=True, text=True, timeout=180)
    except subprocess.TimeoutExpired as expired:
        raise AssertionError(f"the race hung:\n{expired.stdout}{expired.stderr}") from None
    said = f"exit {child.returncode}\n{child.stdout}{child.stderr}"
    assert child.returncode == 0, said
    report = json.loads(child.stdout.splitlines()[-1])
    for name, tally in report["outcome"].items():
        assert tally["unexpected"] == [], f"{name}: {tally['unexpected']}"
        assert tally["raised"] == rounds, f"{name} ended {tally['raised']} of {rounds} times by RuntimeError"
    assert report["outcome"]["publish"]["completed"] > 0, said
    assert report["longest_close"] < 10, f"close() took {report['longest_close']:.1f} s"


def thread_count():
    return len(os.listdir("/proc/self/task"))


def wait_for_threads(at_most, timeout):
    """The thread count once it is `at_most` or less, or after `timeout` seconds."""
    end = time.monotonic() + timeout
    while thread_count() > at_most and time.monotonic() < end:
        time.sleep(0.05)
    return thread_count()


class Owner:
    """An object that owns a client whose callbacks and log are its own methods."""

    def __init__(self, domain):
        self.lines = []
        self.bus = moxel.Moxel(domain, participant_name="owned", log=self.write)
        self.bus.create_sub("Command", self.on_message)
        self.inbox = self.bus.subscribe("Command")

    def write(self, line):
        self.lines.append(line)

    def on_message(self, source, dest, type, aux1, aux2, data):
        pass


# Each makes a client, drops every reference to it and returns a weak one
# to what should then go.
def a_plain_client(domain):
    return weakref.ref(moxel.Moxel(domain, participant_name="plain"))


def a_callback_that_uses_its_client(domain):
    bus = moxel.Moxel(domain, participant_name="answering")
    bus.create_pub("Answer")
    bus.create_sub("Command", lambda *message: bus.publish("Answer", "answering", message[0], "answer"))
    return weakref.ref(bus)


def an_owner_of_its_client(domain):
    return weakref.ref(Owner(domain))


# Fast DDS 2.9.1 gives each participant a process makes the next participant
# id, never one a deleted participant freed, and host-local discovery
# reaches ids 0 to 62 only: this file's process makes 55 clients.
def test_clients_dropped_without_close_end_with_their_threads(domain):
    moxel.Moxel(domain, participant_name="warm-up").close()  # Fast DDS's own threads, which stay
    baseline = thread_count()
    shapes = [a_plain_client, a_callback_that_uses_its_client, an_owner_of_its_client]
    dropped = [shapes[i % len(shapes)](domain) for i in range(50)]
    gc.collect()
    left = wait_for_threads(baseline + 2, 30)
    assert left <= baseline + 2, f"{left - baseline} threads outlived 50 dropped clients"
    gc.collect()
    assert [reference for reference in dropped if reference() is not None] == [], "dropped clients are still alive"


def test_a_client_dropped_inside_its_own_callback_ends_once_the_callback_returned(domain):
    moxel.Moxel(domain, participant_name="warm-up").close()
    baseline = thread_count()
    dropped, finish = threading.Event(), threading.Event()
    holder = {"bus": moxel.Moxel(domain, participant_name="receiver")}

    def drop_the_last_reference(*message):
        holder.clear()
        dropped.set()
        finish.wait(10)

    holder["bus"].create_sub("Command", drop_the_last_reference)
    with moxel.Moxel(domain, participant_name="sender") as sender:
        sender.create_pub("Command")
        assert sender.wait_for_subscribers("Command", 1, timeout=20)
        sender.publish("Command", "sender", "receiver", "command")
        assert dropped.wait(20)
        finish.set()
    left = wait_for_threads(baseline + 2, 30)
    assert left <= baseline + 2, f"{left - baseline} threads outlived the client"


def test_a_client_dropped_with_a_full_subscription_ends_and_loops_over_it_end(domain, processes):
    holder = {"bus": moxel.Moxel(domain, participant_name="receiver")}
    inbox = holder["bus"].subscribe("Command", maxsize=1)
    processes([program("moxel"), "send", "Command", "--dest", "receiver", "--count", "3", "--settle", "0",
               "--wait-ack", "0", "--domain", str(domain)])
    # The first message fills the subscription; the delivery of the second waits for room.
    deadline = time.monotonic() + 20
    while holder["bus"].subscription_counts("Command")["delivered"] < 2:
        assert time.monotonic() < deadline, "the second message was not delivered"
        time.sleep(0.01)
    dropping = threading.Thread(target=holder.clear, daemon=True)
    dropping.start()
    dropping.join(10)
    assert not dropping.is_alive(), "dropping the client waits for room in its full subscription"
    taken = []
    loop = threading.Thread(target=lambda: taken.extend(inbox), daemon=True)
    loop.start()
    loop.join(10)
    assert not loop.is_alive(), "a loop over the subscription of an ended client goes on"
    assert len(taken) == 1

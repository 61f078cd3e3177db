"""The client in asyncio, against real processes over real Fast DDS: a
subscription read with `async for`, with the blocking subscription's bound
and back-pressure; publish and the waits off the loop; cancellation; the
loop closing while messages flow."""

import asyncio
import gc
import os
import sys
import threading
import time

import pytest

import moxel
from conftest import program

# Numbered messages from a process of its own (aux1: the number), as fast
# as the bus lets them go; it ends once every one is acknowledged.
SENDER = """\
import sys, moxel
domain, count = int(sys.argv[1]), int(sys.argv[2])
with moxel.Moxel(domain, client_setting=60000, participant_name="sender") as bus:
    bus.create_pub("Command")
    assert bus.wait_for_subscribers("Command", int(sys.argv[3]), timeout=20), "no subscriber"
    for index in range(count):
        bus.publish("Command", "sender", "python", "command", index.to_bytes(4, "little"), aux1=str(index))
    assert bus.wait_for_acknowledgments("Command", timeout=60), "not acknowledged"
print("sent", flush=True)
"""


def numbered_sender(processes, domain, count, subscriptions=1):
    return processes([sys.executable, "-c", SENDER, str(domain), str(count), str(subscriptions)])


async def until(condition, timeout, what):
    """Waits, without blocking the loop, until `condition()` holds."""
    deadline = time.monotonic() + timeout
    while not condition():
        assert time.monotonic() < deadline, what()
        await asyncio.sleep(0.005)


def thread_names():
    names = []
    for task in os.listdir("/proc/self/task"):
        with open(f"/proc/self/task/{task}/comm") as comm:
            names.append(comm.read().strip())
    return names


def delivered(bus):
    return bus.subscription_counts("Command")["delivered"]


@pytest.mark.asyncio
async def test_the_service_through_asyncio(processes):
    service = processes([program("vesk_service")])
    assert await asyncio.to_thread(service.wait_for_text, 'subscription to "Telemetry" created', 20)
    with moxel.Moxel(0, participant_name="Pold_Service") as bus:
        commands = bus.subscribe_async("Command", filter="dest = 'Pold_Service'")
        message = await commands.get(timeout=10)
        assert message is not None, "no command from the service within 10 s"
        assert (message.source, message.type, message.data) == ("Vesk_Service", "command", b"\x55\xaa\x55\xaa")
        bus.create_pub("Command")
        assert await bus.wait_for_subscribers_async("Command", 1, timeout=10)
        await bus.publish_async("Command", "Pold_Service", "Vesk_Service", "command", b"\x0a\x0b\x0c")
        assert await bus.wait_for_acknowledgments_async("Command", timeout=10)
        assert await asyncio.to_thread(service.wait_for_text, "Data (3 bytes): A, B, C", 10), service.lines
        async for message in commands:  # the next one, 3 s later
            assert message.data == b"\x55\xaa\x55\xaa"
            break


@pytest.mark.asyncio
async def test_a_subscription_read_late_holds_its_writer_back_and_loses_nothing(domain, processes):
    count, maxsize = 3000, 5
    with moxel.Moxel(domain, participant_name="python") as bus:
        inbox = bus.subscribe_async("Command", maxsize=maxsize)
        sender = numbered_sender(processes, domain, count)
        # Unread, the subscription takes `maxsize` messages to the loop and
        # one more waits in the delivery thread; the reader goes on taking
        # what the writer sends until the bus's flow control holds it.
        def held():
            counts = bus.subscription_counts("Command")
            return counts["delivered"] == maxsize + 1 and counts["taken"] >= maxsize + 100

        await until(held, 30, lambda: f"not held: {bus.subscription_counts('Command')}")
        assert delivered(bus) == maxsize + 1, bus.subscription_counts("Command")
        numbers = []
        async for message in inbox:
            numbers.append(int(message.aux1))
            assert int.from_bytes(message.data, "little") == numbers[-1]
            if len(numbers) == count:
                break
        assert numbers == list(range(count))
        assert await asyncio.to_thread(sender.wait_for_text, "sent", 60), sender.lines
        counts = bus.subscription_counts("Command")
        assert (counts["delivered"], counts["dropped"]) == (count, 0)


@pytest.mark.asyncio
async def test_the_waits_and_a_blocked_publish_leave_the_loop_running(domain):
    ticks = [0]

    async def tick():
        while True:
            await asyncio.sleep(0.01)
            ticks[0] += 1

    ticker = asyncio.create_task(tick())
    release = threading.Event()
    with moxel.Moxel(domain, participant_name="stuck") as receiver, \
            moxel.Moxel(domain, client_setting=300, participant_name="sender") as sender:
        sender.create_pub("Command")
        before = ticks[0]
        assert not await sender.wait_for_subscribers_async("Command", 1, timeout=0.5)
        assert ticks[0] - before >= 10, "the loop stood still while the wait for subscribers ran"
        # A callback that never returns: its reader fills, the writer waits
        # for room for 300 ms, then raises; Python code runs meanwhile.
        receiver.create_sub("Command", lambda *message: release.wait())
        assert await sender.wait_for_subscribers_async("Command", 1, timeout=20)
        with pytest.raises(moxel.PublishTimeout):
            for index in range(100000):
                before = ticks[0]
                await sender.publish_async("Command", "sender", "stuck", "command", bytes(65536), aux1=str(index))
        assert ticks[0] - before >= 10, "the loop stood still while publish_async waited for room"
        release.set()
        # The publishes ran on the client's thread, named as the library's are.
        assert "mx-py-publish" in thread_names()
    ticker.cancel()


@pytest.mark.asyncio
async def test_cancelling_an_async_for_ends_its_subscription(domain, processes):
    count, maxsize = 2000, 5
    with moxel.Moxel(domain, participant_name="python") as bus:
        cancelled = bus.subscribe_async("Command", maxsize=maxsize)
        other = bus.subscribe_async("Command")
        read = []

        async def read_all():
            async for message in cancelled:
                read.append(message)

        reader = asyncio.create_task(read_all())
        sender = numbered_sender(processes, domain, count, subscriptions=2)
        await until(lambda: len(read) >= 10, 30, lambda: f"{len(read)} read")
        reader.cancel()
        with pytest.raises(asyncio.CancelledError):
            await reader
        assert cancelled.closed
        # Ended, it takes in nothing and holds up no delivery: both
        # subscriptions get every message, the other one all of them.
        await until(lambda: delivered(bus) == 2 * count, 60, lambda: f"delivered {bus.subscription_counts('Command')}")
        assert await cancelled.get() is None
        assert [message async for message in cancelled] == []
        numbers = [int((await other.get(timeout=10)).aux1) for _ in range(count)]
        assert numbers == list(range(count))
        assert await asyncio.to_thread(sender.wait_for_text, "sent", 60), sender.lines


def test_a_loop_closing_while_messages_flow_leaves_the_client_working(domain, processes):
    maxsize = 5
    flow = processes([program("moxel"), "send", "Command", "--dest", "python", "--count", "1000000", "--interval",
                      "0.0005", "--settle", "0", "--duration", "60", "--wait-ack", "0", "--domain", str(domain)])
    bus = moxel.Moxel(domain, participant_name="python")
    try:
        async def read_three():
            inbox = bus.subscribe_async("Command", maxsize=maxsize)
            messages = [await inbox.get(timeout=30) for _ in range(3)]
            # Full again, one more waiting in the delivery thread.
            await until(lambda: delivered(bus) == 3 + maxsize + 1, 20, lambda: f"{bus.subscription_counts('Command')}")
            return messages

        # The loop closes with its subscription full and the flow going on.
        assert None not in asyncio.run(read_three()), "\n".join(flow.lines)
        # Its delivery no longer waits for room: later messages are taken
        # and let go, and a subscription on a new loop gets them too.
        before = delivered(bus)
        deadline = time.monotonic() + 20
        while delivered(bus) < before + 50 * maxsize:
            assert time.monotonic() < deadline, f"the delivery stays stuck: {bus.subscription_counts('Command')}"
            time.sleep(0.01)

        async def read_one():
            return await bus.subscribe_async("Command").get(timeout=30)

        assert asyncio.run(read_one()) is not None
        started = time.monotonic()
    finally:
        bus.close()
    assert time.monotonic() - started < 5, "close() waited for the closed loop's subscription"


@pytest.mark.asyncio
@pytest.mark.parametrize("ending", ["close()", "its last reference dropped"])
async def test_a_subscription_ends_with_its_client(domain, processes, ending):
    bus = moxel.Moxel(domain, participant_name="python")
    unread = bus.subscribe_async("Command")
    read = bus.subscribe_async("Command")
    sender = numbered_sender(processes, domain, 3, subscriptions=2)
    assert [int((await read.get(timeout=20)).aux1) for _ in range(3)] == [0, 1, 2]
    assert await asyncio.to_thread(sender.wait_for_text, "sent", 60), sender.lines
    waiting = asyncio.create_task(read.get())
    await asyncio.sleep(0)  # under way
    if ending == "close()":
        bus.close()
    else:
        del bus
        gc.collect()
    assert await asyncio.wait_for(waiting, 5) is None
    # What came before the end is still given out, then the loop ends.
    assert [int(message.aux1) async for message in unread] == [0, 1, 2]
    assert unread.closed and await unread.get() is None


@pytest.mark.asyncio
async def test_calls_on_a_closed_client_raise_runtime_error(domain):
    bus = moxel.Moxel(domain, participant_name="python")
    bus.create_pub("Command")
    bus.close()
    calls = {
        "subscribe_async": lambda: bus.subscribe_async("Command"),
        "publish_async": lambda: bus.publish_async("Command", "a", "b", "c"),
        "wait_for_subscribers_async": lambda: bus.wait_for_subscribers_async("Command", 1, timeout=1),
        "wait_for_acknowledgments_async": lambda: bus.wait_for_acknowledgments_async("Command", timeout=1),
    }
    for name, call in calls.items():
        with pytest.raises(RuntimeError, match="closed"):
            result = call()
            if asyncio.iscoroutine(result):
                await result

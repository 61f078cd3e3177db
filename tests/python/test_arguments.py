"""What the client takes from Python: bytes-like payloads arrive as their
bytes; every misuse is refused in one line, with the error's proper type,
before anything reaches the bus."""

import array
import asyncio
import json

import pytest

import moxel
from conftest import program

NUL_TOPIC = "Com\0mand"

# (what, the call on an open client with a publisher on "Command", error type, part of its one line)
CLIENT_MISUSE = [
    ("an int payload", lambda bus: bus.publish("Command", "a", "b", "c", 5), TypeError, "bytes-like object"),
    ("a list payload", lambda bus: bus.publish("Command", "a", "b", "c", [1, 2]), TypeError, "bytes-like object"),
    ("a str payload", lambda bus: bus.publish("Command", "a", "b", "c", "text"), TypeError, "bytes-like object"),
    ("a topic with a NUL to publish on", lambda bus: bus.create_pub(NUL_TOPIC), ValueError,
     'topic name "Com\\0mand" holds a NUL at position 3'),
    ("a topic with a NUL to subscribe to", lambda bus: bus.subscribe(NUL_TOPIC), ValueError, "holds a NUL"),
    ("a topic with a NUL for a callback", lambda bus: bus.create_sub(NUL_TOPIC, print), ValueError, "holds a NUL"),
    ("a source with a NUL", lambda bus: bus.publish("Command", "a\0b", "b", "c"), ValueError,
     'source "a\\0b" holds a NUL'),
    ("maxsize 0", lambda bus: bus.subscribe("Command", maxsize=0), ValueError, "1 or more, not 0"),
    ("a negative maxsize", lambda bus: bus.subscribe("Command", maxsize=-1), ValueError, "1 or more, not -1"),
    ("a maxsize that is not an int", lambda bus: bus.subscribe("Command", maxsize=2.5), TypeError,
     "maxsize must be an int"),
    ("a negative timeout", lambda bus: bus.wait_for_subscribers("Command", 1, timeout=-1), ValueError,
     "a timeout is a number of seconds"),
    ("a callback that cannot be called", lambda bus: bus.create_sub("Command", 5), TypeError, "callable"),
    ("a lent-payload callback that cannot be called", lambda bus: bus.create_sub("Command", 5, zero_copy=True),
     TypeError, "callable"),
    ("subscribe_async outside a coroutine", lambda bus: bus.subscribe_async("Command"), RuntimeError,
     "is called in a coroutine"),
    ("subscribe_async with maxsize 0", lambda bus: bus.subscribe_async("Command", maxsize=0), ValueError,
     "1 or more, not 0"),
    ("an async subscription read on another loop", lambda bus: read_on_another_loop(bus), RuntimeError,
     "is read on the event loop it was made on"),
    ("an int payload to publish_async",
     lambda bus: asyncio.run(bus.publish_async("Command", "a", "b", "c", 5)), TypeError, "bytes-like object"),
    ("a negative timeout for an async wait",
     lambda bus: asyncio.run(bus.wait_for_subscribers_async("Command", 1, timeout=-1)), ValueError,
     "a timeout is a number of seconds"),
]


def read_on_another_loop(bus):
    async def subscribe():
        return bus.subscribe_async("Command")

    subscription = asyncio.run(subscribe())
    asyncio.run(subscription.get(timeout=0))

# (what, the arguments of Moxel, error type, part of its one line)
CONSTRUCTION_MISUSE = [
    ("a negative domain", (-1,), ValueError, "domain -1 is below the DDS domains a participant can join (0 to 232)"),
    ("a domain past the last", (233,), ValueError, "domain 233 is beyond the DDS domains"),
    ("a domain past 32 bits", (2**40,), ValueError, "is beyond the DDS domains"),
    ("a domain that is not an int", ("0",), TypeError, "domain_id must be an int, not str"),
    ("a negative client_setting", (0, -5), ValueError, "from 0 to 65535, not -5"),
    ("a client_setting past 16 bits", (0, 70000), ValueError, "from 0 to 65535, not 70000"),
    ("a participant name with a NUL", (0, 3000, "py\0thon"), ValueError, "participant name"),
    ("a log that cannot be called", (0, 3000, "python", "log.txt"), TypeError, "log must be callable"),
]


@pytest.mark.parametrize("what, call, error, text", CLIENT_MISUSE, ids=[case[0] for case in CLIENT_MISUSE])
def test_a_misused_client_call_raises_one_line(domain, what, call, error, text):
    with moxel.Moxel(domain, participant_name="python") as bus:
        bus.create_pub("Command")
        with pytest.raises(error) as raised:
            call(bus)
        assert type(raised.value) is error, f"{type(raised.value).__name__}: {raised.value}"
        assert text in str(raised.value) and "\n" not in str(raised.value), str(raised.value)


@pytest.mark.parametrize("what, arguments, error, text", CONSTRUCTION_MISUSE,
                         ids=[case[0] for case in CONSTRUCTION_MISUSE])
def test_a_misused_client_start_raises_one_line(what, arguments, error, text):
    with pytest.raises(error) as raised:
        moxel.Moxel(*arguments)
    assert type(raised.value) is error, f"{type(raised.value).__name__}: {raised.value}"
    assert text in str(raised.value) and "\n" not in str(raised.value), str(raised.value)


def test_bytes_like_payloads_reach_a_cpp_subscriber_as_their_bytes(domain, processes):
    payloads = {
        "bytearray": bytearray(b"\x01\x02\x03"),
        "memoryview": memoryview(b"\x00\x10\x20\x30")[1:],
        "array": array.array("H", [0x0102, 0x0304]),
    }
    echo = processes([program("moxel"), "echo", "Command", "--format", "json", "--count", str(len(payloads)),
                      "--verbose", "--domain", str(domain)])
    assert echo.wait_for_text('subscription to "Command" created', 20)
    with moxel.Moxel(domain, participant_name="Pold_Service") as bus:
        bus.create_pub("Command")
        assert bus.wait_for_subscribers("Command", 1, timeout=20)
        for kind, payload in payloads.items():
            bus.publish("Command", "Pold_Service", "Vesk_Service", "command", payload, aux1=kind)
        assert bus.wait_for_acknowledgments("Command", timeout=20)
    for kind, payload in payloads.items():
        line = echo.wait_for(lambda line: f'"aux1": "{kind}"' in line or f'"aux1":"{kind}"' in line, 20)
        assert line is not None, f"the {kind} did not arrive"
        assert json.loads(line)["data"] == bytes(payload).hex().upper()

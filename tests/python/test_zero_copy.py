"""create_sub(..., zero_copy=True): each payload lent to its callback as a
read-only memoryview of the client's buffer. What the callback keeps of it
never reads a later message's bytes: the view itself is released (ValueError),
and what was made from it keeps that message's bytes."""

import os
import pickle
import subprocess
import threading

import pytest

import moxel
from conftest import program, resident_kib


def filled(index, size):
    """Message `index`'s payload: its index in every byte, so that bytes of
    another message (its buffer reused) show at once."""
    return bytes([index & 0xFF]) * size


class Callback:
    """Runs `keep(data)` in each callback and notes what the view held then."""

    def __init__(self, count, keep=None):
        self.count = count
        self.keep = keep
        self.kept = []
        self.seen = []
        self.done = threading.Event()

    def __call__(self, source, dest, type, aux1, aux2, data):
        self.seen.append((int(aux1), data.__class__, data.readonly, bytes(data)))
        if self.keep is not None:
            self.kept.append(self.keep(data))
        if len(self.seen) == self.count:
            self.done.set()


def deliver(domain, payloads, callback):
    """Sends `payloads` in order from one client to another's zero-copy subscription."""
    with moxel.Moxel(domain, participant_name="receiver") as receiver, \
            moxel.Moxel(domain, participant_name="sender") as sender:
        receiver.create_sub("Command", callback, zero_copy=True)
        sender.create_pub("Command")
        assert sender.wait_for_subscribers("Command", 1, timeout=20)
        for index, payload in enumerate(payloads):
            sender.publish("Command", "sender", "receiver", "command", payload, aux1=str(index))
        assert callback.done.wait(60), f"{len(callback.seen)} of {len(payloads)} arrived"
        return receiver.subscription_counts("Command")


def test_each_callback_gets_its_payload_as_a_read_only_view(domain):
    sizes = [0, 1, 65536, 65537, moxel.max_payload_size, 3]
    payloads = [bytes((i * 7 + size) & 0xFF for i in range(size)) for size in sizes]
    writes = []

    def try_to_write(data):
        try:
            data[0:1] = b"x"
        except TypeError as error:
            writes.append(str(error))

    callback = Callback(len(payloads), keep=try_to_write)
    counts = deliver(domain, payloads, callback)
    assert [(index, kind, readonly) for index, kind, readonly, _ in callback.seen] == \
        [(index, memoryview, True) for index in range(len(payloads))]
    assert [data for *_, data in callback.seen] == payloads
    assert len(writes) == len(payloads) and all("read-only" in text for text in writes), writes
    assert counts["dropped"] == 0


# (what the callback keeps, how it reads it afterwards, what that gives:
# "released" for a ValueError, "its bytes" for the bytes of its own message)
KEPT = [
    ("the view itself", lambda data: data, bytes, "released"),
    ("the view's object", lambda data: data.obj, lambda obj: bytes(memoryview(obj)), "released"),
    ("a slice", lambda data: data[100:200], bytes, "its bytes"),
    ("a memoryview of the view", lambda data: memoryview(data), bytes, "its bytes"),
    ("a cast of the view", lambda data: data.cast("H"), lambda view: bytes(view), "its bytes"),
    ("a PickleBuffer, which holds the bytes' address", lambda data: pickle.PickleBuffer(data),
     lambda buffer: bytes(buffer.raw()), "its bytes"),
    ("the view while a PickleBuffer holds its address", lambda data: (data, pickle.PickleBuffer(data)),
     lambda both: bytes(both[0]), "its bytes"),
]


@pytest.mark.parametrize("what, keep, read, gives", KEPT, ids=[case[0] for case in KEPT])
def test_what_a_callback_keeps_never_reads_another_message(domain, what, keep, read, gives):
    # 64 KiB: the size whose buffer the client reuses for the next message.
    count, size = 20, 65536
    callback = Callback(count, keep=keep)
    counts = deliver(domain, [filled(index, size) for index in range(count)], callback)
    assert counts["delivered"] == count
    assert [data for *_, data in callback.seen] == [filled(index, size) for index in range(count)]
    for index, kept in enumerate(callback.kept):
        if gives == "released":
            with pytest.raises(ValueError, match="released"):
                read(kept)
        else:
            data = read(kept)
            assert set(data) == {index}, f"message {index}'s {what} reads bytes {sorted(set(data))}"


def test_a_callback_that_raises_gives_its_view_back(domain):
    lines = []
    kept = []

    def on_message(source, dest, type, aux1, aux2, data):
        kept.append(data)
        if aux1 == "1":
            raise RuntimeError("the second message")
        if aux1 == "3":
            done.set()

    done = threading.Event()
    with moxel.Moxel(domain, participant_name="receiver", log=lines.append) as receiver, \
            moxel.Moxel(domain, participant_name="sender") as sender:
        receiver.create_sub("Command", on_message, zero_copy=True)
        sender.create_pub("Command")
        assert sender.wait_for_subscribers("Command", 1, timeout=20)
        for index in range(4):
            sender.publish("Command", "sender", "receiver", "command", filled(index, 65536), aux1=str(index))
        assert done.wait(20)
    assert any("RuntimeError: the second message" in line for line in lines), lines
    for view in kept:
        with pytest.raises(ValueError):
            bytes(view)


@pytest.mark.parametrize("keeps", ["nothing", "a slice until the next message"])
def test_lent_payloads_leave_no_memory_behind(domain, keeps):
    # Each kept slice holds its message's 64 KiB buffer: were one never
    # freed, 20,000 messages would leave 1.25 GiB behind.
    total, warm, size = 20000, 2000, 65536
    state = {"count": 0, "slice": None}
    resident = {}
    delivered = threading.Condition()

    def on_message(source, dest, type, aux1, aux2, data):
        if keeps != "nothing":
            state["slice"] = data[:16]
        if state["count"] + 1 == warm:
            resident["warm"] = resident_kib()
        elif state["count"] + 1 == total:
            resident["end"] = resident_kib()
        with delivered:
            state["count"] += 1
            delivered.notify_all()

    payload = bytes(size)
    with moxel.Moxel(domain, participant_name="receiver") as receiver, \
            moxel.Moxel(domain, participant_name="sender", client_setting=30000) as sender:
        receiver.create_sub("Command", on_message, zero_copy=True)
        sender.create_pub("Command")
        assert sender.wait_for_subscribers("Command", 1, timeout=20)
        for index in range(total):
            sender.publish("Command", "sender", "receiver", "command", payload)
            if index % 100 == 99 or index == total - 1:
                # In steps of 100, so that what waits for delivery (whose
                # buffers stay with the client) is no more than during the
                # warm-up.
                with delivered:
                    assert delivered.wait_for(lambda: state["count"] == index + 1, 20), \
                        f"{state['count']} of {index + 1} arrived"
    growth = resident["end"] - resident["warm"]
    assert growth < 16 * 1024, f"resident memory grew by {growth} KiB over {total - warm} messages"


def test_a_message_whose_texts_are_not_utf8_is_logged_and_the_subscription_goes_on(domain):
    lines = []
    callback = Callback(1)
    logged = threading.Event()

    def log(line):
        lines.append(line)
        if "UnicodeDecodeError" in line:
            logged.set()

    with moxel.Moxel(domain, participant_name="receiver", log=log) as receiver:
        receiver.create_sub("Command", callback, zero_copy=True)
        # The first message of the subscription: nothing was lent before it.
        for source, aux1 in ((b"\xff\xfe", b"0"), (b"sender", b"1")):
            sent = subprocess.run([os.fsencode(program("moxel")), b"send", b"Command", b"--dest", b"receiver",
                                   b"--source", source, b"--aux1", aux1, b"--data", b"01", b"--settle", b"0",
                                   b"--domain", str(domain).encode()], capture_output=True, timeout=60)
            assert sent.returncode == 0, sent.stderr
        assert logged.wait(20), lines
        assert callback.done.wait(20), "the message after it did not arrive"
    assert [(index, data) for index, _, _, data in callback.seen] == [(1, b"\x01")]

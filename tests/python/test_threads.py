"""Callbacks on the client's threads: what they may do, what they raise,
and how a client ends around them; the typed errors."""

import os
import signal
import subprocess
import sys
import threading
import time

import pytest

import moxel
from conftest import program


class Log:
    def __init__(self):
        self.lines = []
        self.changed = threading.Condition()

    def __call__(self, line):
        with self.changed:
            self.lines.append(line)
            self.changed.notify_all()

    def wait_for(self, text, timeout):
        with self.changed:
            return self.changed.wait_for(lambda: any(text in line for line in self.lines), timeout)


def pair(domain, log=None):
    """A subscribing client and a publishing one on `domain`, matched."""
    receiver = moxel.Moxel(domain, participant_name="receiver", log=log)
    sender = moxel.Moxel(domain, participant_name="sender")
    return receiver, sender


def send(sender, topic, data=b"\x01", count=1):
    sender.create_pub(topic)
    assert sender.wait_for_subscribers(topic, 1, timeout=20)
    for i in range(count):
        sender.publish(topic, "sender", "receiver", "command", data, aux1=str(i))


def test_a_callback_that_raises_is_logged_with_its_traceback_and_the_subscription_goes_on(domain):
    log = Log()
    receiver, sender = pair(domain, log)
    with receiver, sender:
        got = []

        def on_message(source, dest, type, aux1, aux2, data):
            got.append(aux1)
            if aux1 == "0":
                raise ZeroDivisionError("the first message")

        receiver.create_sub("Command", on_message)
        send(sender, "Command", count=2)
        assert log.wait_for("ZeroDivisionError: the first message", 10), log.lines
        traceback = next(line for line in log.lines if "ZeroDivisionError" in line)
        assert "Traceback (most recent call last)" in traceback and "on_message" in traceback
        assert sender.wait_for_acknowledgments("Command", 10)
        deadline = time.monotonic() + 10
        while len(got) < 2 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert got == ["0", "1"]


def test_callbacks_that_publish_and_subscribe_and_a_log_that_publishes(domain):
    answers = []
    answered = threading.Event()

    def log_that_publishes(line):
        # Publishing from the log thread: before the publisher exists, a ValueError to swallow.
        try:
            receiver.publish("Log", "receiver", "sender", "log", line.encode()[:32])
        except ValueError:
            pass

    receiver = moxel.Moxel(domain, participant_name="receiver", log=log_that_publishes)
    sender = moxel.Moxel(domain, participant_name="sender")
    with receiver, sender:
        receiver.create_pub("Answer")
        receiver.create_pub("Log")

        def on_command(source, dest, type, aux1, aux2, data):
            # Publishing and subscribing from the delivery thread.
            receiver.publish("Answer", "receiver", source, "answer", data)
            if aux1 == "0":
                receiver.create_sub("Late", lambda *message: None)

        receiver.create_sub("Command", on_command)
        sender.create_sub("Answer", lambda source, dest, type, aux1, aux2, data: (answers.append(data), answered.set()))
        send(sender, "Command", b"\x2a", count=3)
        assert answered.wait(20), "no answer came back"
        deadline = time.monotonic() + 10
        while len(answers) < 3 and time.monotonic() < deadline:
            time.sleep(0.01)
        assert answers == [b"\x2a"] * 3


def test_ending_a_client_while_its_callback_runs_waits_for_it(domain):
    receiver, sender = pair(domain)
    inside = threading.Event()
    finished = []

    def slow(source, dest, type, aux1, aux2, data):
        inside.set()
        time.sleep(0.5)
        finished.append(True)

    with sender:
        receiver.create_sub("Command", slow)
        send(sender, "Command")
        assert inside.wait(20)
        receiver.close()
        assert finished == [True], "close() returned before the running callback had"
        assert receiver.closed
        with pytest.raises(RuntimeError, match="closed"):
            receiver.create_pub("Command")


def test_a_client_cannot_end_itself_from_its_own_callback(domain):
    receiver, sender = pair(domain)
    raised = []
    done = threading.Event()

    def ends_itself(source, dest, type, aux1, aux2, data):
        try:
            receiver.close()
        except RuntimeError as error:
            raised.append(str(error))
        done.set()

    with receiver, sender:
        inbox = receiver.subscribe("Command")
        receiver.create_sub("Command", ends_itself)
        send(sender, "Command", count=2)
        assert done.wait(20)
        # The refused close ended nothing: the subscription still delivers.
        assert [inbox.get(timeout=20).aux1 for _ in range(2)] == ["0", "1"]
    assert raised and "from inside its own callback" in raised[0]


def test_ctrl_c_interrupts_a_blocking_get(domain):
    script = (
        "import moxel, sys\n"
        f"bus = moxel.Moxel({domain}, participant_name='waiting')\n"
        "subscription = bus.subscribe('Command')\n"
        "try:\n"
        "    print('waiting', flush=True)\n"
        "    subscription.get()\n"
        "except KeyboardInterrupt:\n"
        "    print('interrupted', flush=True)\n"
        "bus.close()\n"
    )
    child = subprocess.Popen([sys.executable, "-c", script], stdout=subprocess.PIPE, text=True, env=os.environ)
    try:
        assert child.stdout.readline().strip() == "waiting"
        time.sleep(0.3)  # by then inside get(); earlier, the same handler takes it
        child.send_signal(signal.SIGINT)
        assert child.stdout.readline().strip() == "interrupted"
        assert child.wait(10) == 0
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()


def test_errors_are_typed(domain):
    with moxel.Moxel(domain, participant_name="python") as bus:
        with pytest.raises(ValueError, match="invalid filter expression"):
            bus.create_sub("Command", lambda *message: None, "dest = = 'x'")
        with pytest.raises(ValueError, match="exceeds the limit"):
            bus.create_pub("Command")
            bus.publish("Command", "a", "b", "c", bytes(moxel.max_payload_size + 1))
    with pytest.raises(ValueError, match="beyond the DDS domains"):
        moxel.Moxel(moxel.max_domain_id + 1)
    os.environ["MOXEL_SECURITY_DIR"] = "/nonexistent/keys/member"
    try:
        with pytest.raises(moxel.CredentialError, match="MOXEL_SECURITY_DIR"):
            moxel.Moxel(domain)
    finally:
        del os.environ["MOXEL_SECURITY_DIR"]


def test_a_publish_that_finds_no_room_raises_publish_timeout(domain):
    release = threading.Event()
    receiver = moxel.Moxel(domain, participant_name="stuck")
    sender = moxel.Moxel(domain, client_setting=200, participant_name="sender")
    try:
        # The receiver's callback never returns until released: its
        # subscription stops taking, its reader fills, the writer waits.
        receiver.create_sub("Command", lambda *message: release.wait())
        sender.create_pub("Command")
        assert sender.wait_for_subscribers("Command", 1, timeout=20)
        with pytest.raises(moxel.PublishTimeout):
            for i in range(100000):
                sender.publish("Command", "sender", "stuck", "command", bytes(65536), aux1=str(i))
    finally:
        release.set()
        sender.close()
        receiver.close()

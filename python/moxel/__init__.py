"""The message bus client for Python: the same client as C++'s libmoxel.

    import moxel

    with moxel.Moxel(0, participant_name="Pold_Service") as bus:
        bus.create_pub("Command")
        bus.wait_for_subscribers("Command", 1, timeout=5)
        bus.publish("Command", "Pold_Service", "Vesk_Service", "command", b"\\x55\\xaa")
        for message in bus.subscribe("Command", filter="dest = 'Pold_Service'"):
            print(message.source, message.type, message.data.hex())

Threads: callbacks (`on_message`, `log`) run on the client's own threads,
holding the GIL only while Python code runs; the client releases the GIL
whenever it may block (publish, waits, start and end). A callback may
publish and subscribe; what it raises is logged through `log` with its
traceback, and the subscription goes on. A client cannot be ended from
inside its own callback (RuntimeError). Any call racing `close()` either
completes or raises RuntimeError.

asyncio: `subscribe_async` gives a subscription to read with `async for`
(its messages come to the running loop, bounded as `subscribe`'s are);
`publish_async`, `wait_for_subscribers_async` and
`wait_for_acknowledgments_async` run the blocking calls off the loop.

    async def answer(bus):
        async for message in bus.subscribe_async("Command", filter="dest = 'Pold_Service'"):
            await bus.publish_async("Command", "Pold_Service", message.source, "command", b"\\x01")

Ending: `close()` (or the with block) ends a client. So does losing the
last reference to it, also through a reference cycle of its callbacks
(once the garbage collector finds it), and interpreter exit, which ends
every client still open: callbacks then stop, and one that has not returned
within `exit_grace` seconds leaves its client to end with the process.
"""

from __future__ import annotations

import asyncio
import atexit
import operator
import queue
import threading
import time
import weakref
from typing import Any, Callable, Iterator, Optional, Sequence, Union

from ._moxel import (
    Client as _Client,
    CredentialError,
    DdsError,
    PermissionDenied,
    PublishTimeout,
    default_client_setting,
    end_clients_at_exit as _end_clients,
    exit_grace,
    max_domain_id,
    max_payload_size,
    Survey as _Survey,
    wire_type_name,
)

from ._async import AsyncSubscription
from ._async import Publisher as _Publisher
from ._async import wait_in_steps as _wait_in_steps
from ._message import Message

# Shown as moxel.PublishTimeout etc., where users catch them and read help().
for _public in (AsyncSubscription, CredentialError, DdsError, Message, PermissionDenied, PublishTimeout):
    _public.__module__ = __name__

__all__ = [
    "AsyncSubscription",
    "CredentialError",
    "DdsError",
    "Message",
    "Moxel",
    "PermissionDenied",
    "PublishTimeout",
    "Subscription",
    "default_client_setting",
    "exit_grace",
    "max_domain_id",
    "max_payload_size",
    "survey",
    "wire_type_name",
]


BytesLike = Union[bytes, bytearray, memoryview]


def _integer(value: object, name: str) -> int:
    """`value` as an int; a one-line TypeError for anything else."""
    try:
        return operator.index(value)  # type: ignore[arg-type]
    except TypeError:
        raise TypeError(f"{name} must be an int, not {type(value).__name__}") from None


class Subscription:
    """The messages of one subscription, to take with `get` or a for loop.

    A slow reader holds up only this subscription: once `maxsize` messages
    wait, the client's delivery thread waits for room (nothing is dropped),
    and the bus's flow control makes the writers wait in turn.
    """

    _END = object()

    def __init__(self, topic: str, maxsize: int, client: _Client) -> None:
        self.topic = topic
        self._queue: "queue.Queue[object]" = queue.Queue(maxsize)
        self._closed = threading.Event()
        # Weak: the client ends when its last reference goes, with or
        # without close(), and its subscriptions find out.
        self._client = weakref.ref(client)

    def _client_ended(self) -> bool:
        client = self._client()
        return client is None or client.closed

    def _deliver(self, source: str, dest: str, type: str, aux1: str, aux2: str, data: bytes) -> None:
        message = Message(self.topic, source, dest, type, aux1, aux2, data)
        try:
            self._queue.put_nowait(message)
            return
        except queue.Full:
            pass
        # Waits for room in steps, so that a client being ended never waits
        # on a full queue.
        while not self._closed.is_set() and not self._client_ended():
            try:
                self._queue.put(message, timeout=0.1)
                return
            except queue.Full:
                continue

    def _close(self) -> None:
        self._closed.set()
        try:
            self._queue.put_nowait(self._END)
        except queue.Full:
            pass

    def get(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The next message; None when `timeout` seconds passed first or the
        client has ended. Ctrl-C interrupts the wait."""
        if self._closed.is_set() and self._queue.empty():
            return None
        end = None if timeout is None else time.monotonic() + timeout
        while True:
            # In short steps, so that Ctrl-C (KeyboardInterrupt) is seen promptly.
            step = 0.2 if end is None else max(0.0, min(0.2, end - time.monotonic()))
            try:
                item = self._queue.get(timeout=step)
                break
            except queue.Empty:
                if self._client_ended():
                    self._close()  # ended without close(): its last reference went, or Python exits
                    continue
                if end is not None and time.monotonic() >= end:
                    return None
        if item is self._END:
            # Left for the next reader, who ends too.
            self._queue.put_nowait(self._END)
            return None
        return item  # type: ignore[return-value]

    def __iter__(self) -> Iterator[Message]:
        while True:
            message = self.get()
            if message is None:
                return
            yield message


class Moxel:
    """A bus client: one DDS participant on `domain_id`.

    `client_setting` is how long, in ms, `publish` waits for room when a
    subscriber does not keep up before it raises PublishTimeout. `log`, if
    given, gets every diagnostic line on the client's log thread.
    Raises ValueError for a domain outside 0 to `max_domain_id` or a
    `client_setting` outside 0 to 65535, CredentialError for unusable
    secure credentials, DdsError when Fast DDS refuses a step.
    """

    def __init__(
        self,
        domain_id: int,
        client_setting: int = default_client_setting,
        participant_name: str = "python",
        log: Optional[Callable[[str], None]] = None,
    ) -> None:
        domain_id = _integer(domain_id, "domain_id")
        if not 0 <= domain_id <= max_domain_id:
            where = "beyond" if domain_id > max_domain_id else "below"
            raise ValueError(
                f"domain {domain_id} is {where} the DDS domains a participant can join (0 to {max_domain_id})"
            )
        client_setting = _integer(client_setting, "client_setting")
        if not 0 <= client_setting <= 65535:
            raise ValueError(f"client_setting is a number of milliseconds from 0 to 65535, not {client_setting}")
        if not isinstance(participant_name, str):
            raise TypeError(f"participant_name must be a str, not {type(participant_name).__name__}")
        if log is not None and not callable(log):
            raise TypeError("log must be callable or None")
        self._subscriptions: list[Union[Subscription, AsyncSubscription]] = []
        self._publisher = _Publisher()
        self._client = _Client(domain_id, client_setting, participant_name, log)
        _open_clients.add(self)

    def __enter__(self) -> "Moxel":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def close(self) -> None:
        """Ends the client; waits for the calls and callbacks running to
        return (a publish that waits for room, at most `client_setting` ms).
        Idempotent; RuntimeError inside the client's own callback (and
        nothing ends)."""
        self._client.close()
        self._close_subscriptions()
        self._publisher.close()
        _open_clients.discard(self)

    def _close_subscriptions(self) -> None:
        for subscription in list(self._subscriptions):
            subscription._close()

    @property
    def closed(self) -> bool:
        return self._client.closed

    def create_pub(self, topic: str) -> None:
        """Declares publishing on `topic` (PermissionDenied on a secure bus without the grant)."""
        self._client.create_pub(topic)

    def create_sub(
        self,
        topic: str,
        on_message: Callable[[str, str, str, str, str, Any], None],
        filter_expression: str = "",
        filter_parameters: Sequence[str] = (),
        *,
        zero_copy: bool = False,
    ) -> None:
        """Calls `on_message(source, dest, type, aux1, aux2, data)` for every
        message the filter accepts, on the subscription's delivery thread.
        `data` is the payload as bytes; with `zero_copy`, a read-only
        memoryview of the client's buffer instead, valid while the callback
        runs: released when it returns (using it then raises ValueError;
        `bytes(data)` keeps a copy). ValueError for an invalid filter
        expression."""
        self._client.create_sub(topic, on_message, filter_expression, list(filter_parameters), bool(zero_copy))

    def subscribe(
        self, topic: str, filter: str = "", parameters: Sequence[str] = (), maxsize: int = 10000
    ) -> Subscription:
        """A subscription whose messages are taken with `get` or a for loop;
        at most `maxsize` (1 or more) wait."""
        maxsize = _integer(maxsize, "maxsize")
        if maxsize <= 0:
            raise ValueError(f"maxsize is how many messages may wait, 1 or more, not {maxsize}")
        subscription = Subscription(topic, maxsize, self._client)
        # Its messages outlive the callback: the payload is copied (bytes).
        self._client.create_sub(topic, subscription._deliver, filter, list(parameters), False)
        self._subscriptions.append(subscription)
        return subscription

    def publish(
        self, topic: str, source: str, dest: str, type: str, data: BytesLike = b"", aux1: str = "", aux2: str = ""
    ) -> None:
        """Sends one message on `topic` (after `create_pub`); `data` is any
        bytes-like object (TypeError otherwise), read during the call.
        ValueError for a topic without a publisher, a payload over
        `max_payload_size` or a text holding a NUL; PublishTimeout when no
        room was freed in time."""
        self._client.publish(topic, source, dest, type, data, aux1, aux2)

    def wait_for_subscribers(self, topic: str, count: int = 1, timeout: float = 10.0) -> bool:
        """Whether at least `count` subscriptions of other participants matched within `timeout`
        seconds. It returns as soon as they have: discovery may still be finding others."""
        return self._client.wait_for_subscribers(topic, count, timeout)

    def wait_for_acknowledgments(self, topic: str, timeout: float = 10.0) -> bool:
        """Whether every matched subscription acknowledged everything published on `topic` in time."""
        return self._client.wait_for_acknowledgments(topic, timeout)

    def subscription_counts(self, topic: str) -> dict:
        """What this client's subscriptions on `topic` did with what they took:
        taken, delivered, pending, dropped and each drop reason."""
        return self._client.subscription_counts(topic)

    # asyncio: the same calls, without blocking the event loop.

    def subscribe_async(
        self, topic: str, filter: str = "", parameters: Sequence[str] = (), maxsize: int = 10000
    ) -> AsyncSubscription:
        """A subscription whose messages come to the running event loop, to
        take with `async for` or `await get()`; at most `maxsize` (1 or more)
        wait, as with `subscribe`. Called in a coroutine (RuntimeError
        without a running loop); it returns once the subscription exists."""
        maxsize = _integer(maxsize, "maxsize")
        if maxsize <= 0:
            raise ValueError(f"maxsize is how many messages may wait, 1 or more, not {maxsize}")
        try:
            loop = asyncio.get_running_loop()
        except RuntimeError:
            raise RuntimeError("subscribe_async is called in a coroutine: its messages go to the running event loop") from None
        subscription = AsyncSubscription(topic, maxsize, self._client, loop)
        # Its messages outlive the callback: the payload is copied (bytes).
        self._client.create_sub(topic, subscription._deliver, filter, list(parameters), False)
        self._subscriptions.append(subscription)
        return subscription

    async def publish_async(
        self, topic: str, source: str, dest: str, type: str, data: BytesLike = b"", aux1: str = "", aux2: str = ""
    ) -> None:
        """`publish` on a thread of the client's (the GIL released while it
        waits for room): the loop runs on meanwhile. Publishes go out one at
        a time in the order they were called; `data` is read until the
        await returns. Cancelled before its turn, a publish does not happen;
        once begun, it completes."""
        await self._publisher.run(self._client.publish, topic, source, dest, type, data, aux1, aux2)

    async def wait_for_subscribers_async(self, topic: str, count: int = 1, timeout: float = 10.0) -> bool:
        """`wait_for_subscribers` without blocking the loop (in steps of 50 ms
        on its executor)."""
        return await _wait_in_steps(lambda step: self._client.wait_for_subscribers(topic, count, step), timeout)

    async def wait_for_acknowledgments_async(self, topic: str, timeout: float = 10.0) -> bool:
        """`wait_for_acknowledgments` without blocking the loop (in steps of
        50 ms on its executor)."""
        return await _wait_in_steps(lambda step: self._client.wait_for_acknowledgments(topic, step), timeout)


# The clients not closed yet, for the exit hook.
_open_clients: "weakref.WeakSet[Moxel]" = weakref.WeakSet()


@atexit.register
def _end_clients_at_exit() -> None:
    # The subscriptions first: a delivery waiting for room in a full one
    # returns, and loops over them end.
    for bus in list(_open_clients):
        bus._close_subscriptions()
    _end_clients()


def survey(domain_id: int = 0, participant_name: str = "moxel-survey", duration: float = 2.0) -> dict:
    """What discovery finds on `domain_id` in `duration` seconds, as `moxel list`
    shows it: {"members": [{"name", "guid_prefix"}], "topics": {name: {"type_name", "endpoints": [...]}}}."""
    listener = _Survey(domain_id, participant_name)
    try:
        time.sleep(duration)
        return listener.snapshot()
    finally:
        listener.close()

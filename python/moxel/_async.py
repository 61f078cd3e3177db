"""The client in asyncio: a subscription read with `async for`, and the
blocking calls run off the event loop. The Moxel class's *_async methods
use what is here."""

from __future__ import annotations

import asyncio
import collections
import concurrent.futures
import threading
import weakref
from typing import Any, AsyncIterator, Callable, Deque, Optional

from ._message import Message
from ._moxel import name_this_thread

# How long one wait of a *_async wait lasts on the executor's thread: a
# cancelled wait, or the loop closing, waits for at most one step.
WAIT_STEP_S = 0.05
# How often a delivery waiting for room looks whether it should give up.
ROOM_STEP_S = 0.1


class AsyncSubscription:
    """The messages of one subscription, delivered to the event loop it was
    made on, to take with `async for` or `await get()`.

    At most `maxsize` messages are on their way to the loop or waiting in
    it; beyond that the client's delivery thread waits for room (nothing is
    dropped), and the bus's flow control makes the writers wait in turn, as
    with Subscription. Cancelling an `async for` over it, `close()` or the
    end of an `async with` block ends it: what waited is dropped and the
    delivery thread no longer waits. When the client ends, what waited is
    still given out, then the loop ends. Use it from its loop's thread only.
    """

    def __init__(self, topic: str, maxsize: int, client: Any, loop: asyncio.AbstractEventLoop) -> None:
        self.topic = topic
        self._loop = loop
        # On the loop's thread only.
        self._messages: Deque[Message] = collections.deque()
        self._arrived = asyncio.Event()
        # Closed by its reader; finished once the last message came.
        self._closed = False
        self._finished = False
        # One permit per message between the delivery thread and the reader:
        # taken before a message goes to the loop, given back once read.
        self._room = threading.Semaphore(maxsize)
        # Set from any thread: no more messages come.
        self._ended = False
        # Weak, as Subscription's: the client ends when its last reference
        # goes, with or without close(), and the reader finds out at once.
        self._client = weakref.ref(client, lambda _: self._close())

    # The delivery thread's side.

    def _deliver(self, source: str, dest: str, type: str, aux1: str, aux2: str, data: bytes) -> None:
        if self._ended:
            return
        message = Message(self.topic, source, dest, type, aux1, aux2, data)
        # Waits for room in steps, so that a client being ended, a closed
        # subscription or a closed loop never keeps this thread waiting.
        while not self._room.acquire(timeout=ROOM_STEP_S):
            if self._ended or self._client_ended() or self._loop.is_closed():
                # For good: later messages are let go at once.
                self._close()
                return
        try:
            self._loop.call_soon_threadsafe(self._arrive, message)
        except RuntimeError:
            # The loop is closed: nobody reads any more.
            self._room.release()
            self._close()

    def _client_ended(self) -> bool:
        client = self._client()
        return client is None or client.closed

    def _close(self) -> None:
        """No more messages come: the client ends, or the loop closed (any
        thread). What waits, and what is on its way, is still given out."""
        self._ended = True
        try:
            # After the messages already handed to the loop.
            self._loop.call_soon_threadsafe(self._finish)
        except RuntimeError:
            pass  # the loop is closed: no reader waits

    # The loop's side.

    def _finish(self) -> None:
        self._finished = True
        self._arrived.set()

    def _arrive(self, message: Message) -> None:
        if self._closed:
            self._room.release()
            return
        self._messages.append(message)
        self._arrived.set()

    def _check_loop(self) -> None:
        try:
            running = asyncio.get_running_loop()
        except RuntimeError:
            running = None
        if running is not self._loop:
            raise RuntimeError(
                f"the subscription to {self.topic!r} is read on the event loop it was made on, in a coroutine"
            )

    async def get(self, timeout: Optional[float] = None) -> Optional[Message]:
        """The next message; None when `timeout` seconds passed first or the
        subscription has ended."""
        self._check_loop()
        try:
            async with asyncio.timeout(timeout):
                while not self._messages:
                    if self._finished or self._closed:
                        return None
                    self._arrived.clear()
                    await self._arrived.wait()
        except TimeoutError:
            return None
        message = self._messages.popleft()
        self._room.release()
        return message

    def close(self) -> None:
        """Ends the subscription: what waited is dropped, and messages that
        still come are dropped as they come. Idempotent."""
        self._closed = True
        self._ended = True
        dropped = len(self._messages)
        self._messages.clear()
        if dropped:
            self._room.release(dropped)
        self._arrived.set()

    @property
    def closed(self) -> bool:
        """Whether the subscription has ended (closed, or its client ended)."""
        return self._ended

    def __aiter__(self) -> AsyncIterator[Message]:
        return self

    async def __anext__(self) -> Message:
        try:
            message = await self.get()
        except asyncio.CancelledError:
            # The loop over it was cancelled: nobody reads it any more.
            self.close()
            raise
        if message is None:
            raise StopAsyncIteration
        return message

    async def __aenter__(self) -> "AsyncSubscription":
        return self

    async def __aexit__(self, *exc: object) -> None:
        self.close()


def check_timeout(timeout: float) -> float:
    """`timeout` as a float; the ValueError of the client's own waits otherwise."""
    try:
        seconds = float(timeout)
    except (TypeError, ValueError):
        raise TypeError(f"a timeout is a number of seconds, not {type(timeout).__name__}") from None
    if not 0 <= seconds <= 1e9:
        raise ValueError("a timeout is a number of seconds, from 0 to 1e9")
    return seconds


async def wait_in_steps(wait_once: Callable[[float], bool], timeout: float) -> bool:
    """Runs `wait_once(step)` on the loop's executor in steps of at most
    WAIT_STEP_S until it returns True or `timeout` seconds passed."""
    loop = asyncio.get_running_loop()
    deadline = loop.time() + check_timeout(timeout)
    while True:
        step = max(0.0, min(WAIT_STEP_S, deadline - loop.time()))
        if await loop.run_in_executor(None, wait_once, step):
            return True
        if loop.time() >= deadline:
            return False


class Publisher:
    """Runs one client's blocking publishes on a thread of their own, one at
    a time, in the order they were asked for (started on first use)."""

    THREAD_NAME = "mx-py-publish"

    def __init__(self) -> None:
        self._lock = threading.Lock()
        self._executor: Optional[concurrent.futures.ThreadPoolExecutor] = None
        self._closed = False

    async def run(self, publish: Callable[..., None], *arguments: Any) -> None:
        with self._lock:
            if self._closed:
                raise RuntimeError("the client is closed")
            if self._executor is None:
                self._executor = concurrent.futures.ThreadPoolExecutor(
                    1, thread_name_prefix=self.THREAD_NAME, initializer=name_this_thread, initargs=(self.THREAD_NAME,)
                )
            done = self._executor.submit(publish, *arguments)
        await asyncio.wrap_future(done)

    def close(self) -> None:
        """After the client's end: publishes not begun raise RuntimeError
        (the client is closed), and the thread goes."""
        with self._lock:
            self._closed = True
            executor, self._executor = self._executor, None
        if executor is not None:
            executor.shutdown(wait=False)

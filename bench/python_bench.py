#!/usr/bin/python3
"""moxel-bench's Python side: the moxel module as a script uses it, started by
the benchmark's "python" scenario, which runs the C++ counterpart of each
part in the same run and prints the ratios.

    python_bench.py ping --domain D --count N --warm-up W
        The pinger of a round trip: 4-byte commands on BenchPing to the
        benchmark's C++ echo follower, each answer taken from a subscription
        to BenchPong with Subscription.get, as a script waits for an answer.
    python_bench.py sink --domain D --payload view|bytes
        A create_sub callback on BenchPing that counts the benchmark's
        messages between its "start" and "end" ones, as the C++ follower's
        filter role does, with this process's CPU time between the two; its
        payloads lent as memoryviews (zero_copy=True) or copied as bytes.

Each mode prints "ready" once it is matched, and its figures as one JSON
object on its last line. Run it with Debian's /usr/bin/python3, for which
the module is built, and PYTHONPATH set to the build's python folder.
"""

import argparse
import json
import math
import resource
import sys
import threading
import time

import moxel

LEADER_TOPIC = "BenchPing"
FOLLOWER_TOPIC = "BenchPong"
# As the benchmark's own clients: a send waits this long for room (ms).
BLOCKING_MS = 30000
MATCH_WITHIN_S = 15.0
ANSWER_WITHIN_S = 5.0


def cpu_us() -> float:
    """User plus system CPU of this process, every thread, in µs."""
    usage = resource.getrusage(resource.RUSAGE_SELF)
    return (usage.ru_utime + usage.ru_stime) * 1e6


def quantile(ordered: list, q: float) -> float:
    """The benchmark's quantile: the sample nearest to fraction q of the way."""
    if not ordered:
        return math.nan
    # math.floor(x + 0.5), not round(): C++'s llround rounds halves away from 0.
    return ordered[min(len(ordered) - 1, math.floor(q * (len(ordered) - 1) + 0.5))]


def fail(message: str) -> None:
    print(f"python_bench.py: {message}", file=sys.stderr, flush=True)
    sys.exit(1)


def sequence_bytes(sequence: int) -> bytes:
    # The follower reads the sequence number in host order.
    return sequence.to_bytes(4, sys.byteorder)


def ping(args: argparse.Namespace) -> None:
    with moxel.Moxel(args.domain, client_setting=BLOCKING_MS, participant_name="Bench_Leader") as bus:
        answers = bus.subscribe(FOLLOWER_TOPIC)
        bus.create_pub(LEADER_TOPIC)
        if not bus.wait_for_subscribers(LEADER_TOPIC, 1, timeout=MATCH_WITHIN_S):
            fail("the echo follower's reader did not match within 15 s")
        print("ready", flush=True)

        def send(sequence: int, type: str = "ping") -> bytes:
            payload = sequence_bytes(sequence)
            bus.publish(LEADER_TOPIC, "Bench_Leader", "Bench_Follower", type, payload)
            return payload

        # The follower's writer may match our reader after its reader matched
        # our writer: the first command goes again until an answer comes.
        answered = False
        for _ in range(100):
            expected = send(0)
            answer = answers.get(timeout=0.1)
            if answer is not None and answer.data == expected:
                answered = True
                break
        if not answered:
            fail("the echo follower did not answer within 10 s")
        # What the repeats of the first command brought back.
        while answers.get(timeout=0.2) is not None:
            pass

        samples = []
        for sequence in range(1, 1 + args.warm_up + args.count):
            sent = time.perf_counter_ns()
            expected = send(sequence)
            while True:
                answer = answers.get(timeout=ANSWER_WITHIN_S)
                if answer is None:
                    fail(f"answer {sequence} did not come within {ANSWER_WITHIN_S:.0f} s")
                if answer.data == expected:
                    break
            elapsed_us = (time.perf_counter_ns() - sent) / 1e3
            if sequence > args.warm_up:
                samples.append(elapsed_us)
        send(0, "end")
        bus.wait_for_acknowledgments(LEADER_TOPIC, timeout=10)
    samples.sort()
    print(
        json.dumps(
            {
                "mode": "ping",
                "rounds": len(samples),
                "median_us": quantile(samples, 0.5),
                "p99_us": quantile(samples, 0.99),
                "samples_us": [round(sample, 2) for sample in samples],
            }
        ),
        flush=True,
    )


class Sink:
    """The work of the C++ follower's callback, in Python: the arrival time for
    the idle bound, the in-order check and the count; the CPU time at "start"
    and "end"."""

    def __init__(self) -> None:
        self.received = 0
        self.in_order = 0
        self.last_arrival = time.monotonic()
        self.start_cpu_us = math.nan
        self.end_cpu_us = math.nan
        self.done = threading.Event()

    def on_message(self, source: str, dest: str, type: str, aux1: str, aux2: str, data: bytes | memoryview) -> None:
        self.last_arrival = time.monotonic()
        if type == "end":
            self.end_cpu_us = cpu_us()
            self.done.set()
        elif type == "start":
            self.start_cpu_us = cpu_us()
        else:
            if int.from_bytes(data[:4], sys.byteorder) == self.received:
                self.in_order += 1
            self.received += 1


def sink(args: argparse.Namespace) -> None:
    state = Sink()
    with moxel.Moxel(args.domain, client_setting=BLOCKING_MS, participant_name="Bench_Follower") as bus:
        bus.create_sub(LEADER_TOPIC, state.on_message, zero_copy=args.payload == "view")
        print("ready", flush=True)
        started = time.monotonic()
        # Bounded as the C++ follower is: 60 s for the first message, then 5 s
        # without one; the wait wakes twice a second, which costs nothing measurable.
        while not state.done.wait(0.5):
            idle_limit = started + 60 if state.received == 0 else state.last_arrival + 5
            if time.monotonic() >= idle_limit:
                break
        figures = {
            "mode": "sink",
            "payload": args.payload,
            "received": state.received,
            "in_order": state.in_order,
            "cpu_us": None,
        }
        cpu = state.end_cpu_us - state.start_cpu_us
        if state.done.is_set() and not math.isnan(cpu):
            figures["cpu_us"] = cpu
        # What the client did with what it took, for a round that fell short.
        figures["subscription"] = bus.subscription_counts(LEADER_TOPIC)
    print(json.dumps(figures), flush=True)


def main() -> None:
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("mode", choices=["ping", "sink"])
    parser.add_argument("--domain", type=int, required=True)
    parser.add_argument("--count", type=int, default=2000)
    parser.add_argument("--warm-up", type=int, default=200)
    parser.add_argument("--payload", choices=["view", "bytes"], default="view",
                        help="sink: how the callback gets each payload")
    args = parser.parse_args()
    if args.mode == "ping":
        ping(args)
    else:
        sink(args)


if __name__ == "__main__":
    main()

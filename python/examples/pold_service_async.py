#!/usr/bin/python3
"""Plays Pold_Service in asyncio: answers each command the service sends it
with a command of its own, and prints them, while another task reports
once a second how many it answered. Ends after --duration seconds or on
Ctrl-C."""

import argparse
import asyncio

import moxel


async def answer(bus: moxel.Moxel, answered: list) -> None:
    bus.create_pub("Command")
    async for message in bus.subscribe_async("Command", filter="dest = 'Pold_Service'"):
        print(f"{message.topic} received from {message.source}: {message.type}, {message.data.hex(' ')}",
              flush=True)
        await bus.publish_async("Command", "Pold_Service", message.source, "command", b"\x0a\x0b\x0c\x0d")
        answered[0] += 1


async def report(answered: list) -> None:
    while True:
        await asyncio.sleep(1)
        print(f"answered {answered[0]}", flush=True)


async def main(duration: float) -> None:
    with moxel.Moxel(args.domain, participant_name="Pold_Service") as bus:
        answered = [0]
        tasks = [asyncio.create_task(answer(bus, answered)), asyncio.create_task(report(answered))]
        try:
            # Cancelling the tasks ends the subscription and the reports.
            await asyncio.wait(tasks, timeout=duration if duration > 0 else None)
        finally:
            for task in tasks:
                task.cancel()
            await asyncio.gather(*tasks, return_exceptions=True)


parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("--domain", type=int, default=0)
parser.add_argument("--duration", type=float, default=0, help="seconds; 0: until Ctrl-C")
args = parser.parse_args()
try:
    asyncio.run(main(args.duration))
except KeyboardInterrupt:
    pass

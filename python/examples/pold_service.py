#!/usr/bin/python3
"""Plays Pold_Service: answers each command the service sends it with a
command of its own, and prints the reports it gets. Ends after --duration
seconds or on Ctrl-C."""

import argparse
import time

import moxel

parser = argparse.ArgumentParser(description=__doc__)
parser.add_argument("--domain", type=int, default=0)
parser.add_argument("--duration", type=float, default=0, help="seconds; 0: until Ctrl-C")
args = parser.parse_args()

with moxel.Moxel(args.domain, participant_name="Pold_Service") as bus:
    bus.create_pub("Command")
    inbox = bus.subscribe("Command", filter="dest = 'Pold_Service'")
    end = time.monotonic() + args.duration if args.duration > 0 else None
    try:
        while end is None or time.monotonic() < end:
            message = inbox.get(timeout=0.5)
            if message is None:
                continue
            print(f"{message.topic} received from {message.source}: {message.type}, {message.data.hex(' ')}",
                  flush=True)
            bus.publish("Command", "Pold_Service", message.source, "command", b"\x0a\x0b\x0c\x0d")
    except KeyboardInterrupt:
        pass

"""A million messages through a Python callback leave the process's memory
where the first hundred thousand put it."""

import threading

import moxel
from conftest import program, resident_kib


def test_a_million_messages_through_a_callback_grow_memory_by_under_2_mib(domain, processes):
    total, warm = 1_000_000, 100_000
    count = [0]
    warmed, done = threading.Event(), threading.Event()
    resident = {}

    def on_message(source, dest, type, aux1, aux2, data):
        count[0] += 1
        if count[0] == warm:
            resident["warm"] = resident_kib()
            warmed.set()
        elif count[0] == total:
            resident["end"] = resident_kib()
            done.set()

    with moxel.Moxel(domain, participant_name="python") as bus:
        bus.create_sub("Command", on_message)
        sender = processes([program("moxel"), "send", "Command", "--dest", "python", "--data", "0102030405",
                            "--count", str(total), "--wait-ack", "60", "--domain", str(domain)])
        assert warmed.wait(120), f"{count[0]} of {warm} arrived"
        assert done.wait(300), f"{count[0]} of {total} arrived; " + "\n".join(sender.lines[-3:])
        assert bus.subscription_counts("Command")["dropped"] == 0
    growth = resident["end"] - resident["warm"]
    assert growth < 2048, f"resident memory grew by {growth} KiB over {total - warm} messages"

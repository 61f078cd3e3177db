"""A test procedure against a running vesk_service (domain 0): its command
comes every 3 s, and a command sent to it is taken.

    PYTHONPATH=build/python /usr/bin/python3 -m pytest python/examples/test_vesk_service.py
"""

import pytest

import moxel


@pytest.fixture
def bus():
    with moxel.Moxel(0, participant_name="Pold_Service") as client:
        yield client


def test_the_service_commands_pold_service(bus):
    inbox = bus.subscribe("Command", filter="dest = 'Pold_Service'")
    message = inbox.get(timeout=5)
    assert message is not None, "no command from the service within 5 s"
    assert (message.source, message.data) == ("Vesk_Service", b"\x55\xaa\x55\xaa")


def test_the_service_takes_a_command(bus):
    bus.create_pub("Command")
    assert bus.wait_for_subscribers("Command", 1, timeout=5), "the service is not subscribed"
    bus.publish("Command", "Pold_Service", "Vesk_Service", "command", b"\x01\x02")
    assert bus.wait_for_acknowledgments("Command", timeout=5)

"""The Python client against vesk_service (domain 0): the service's periodic
command reaches it, and its command makes the service report once."""

import moxel
from conftest import program


def test_python_and_the_service_both_ways(processes):
    service = processes([program("vesk_service")])
    assert service.wait_for_text('subscription to "Telemetry" created', 20), "\n".join(service.lines)
    with moxel.Moxel(0, participant_name="Pold_Service") as bus:
        commands = bus.subscribe("Command", filter="dest = 'Pold_Service'")
        message = commands.get(timeout=10)
        assert message is not None, "the service's periodic command did not come"
        assert (message.source, message.type, message.data) == ("Vesk_Service", "command", b"\x55\xaa\x55\xaa")

        bus.create_pub("Command")
        assert bus.wait_for_subscribers("Command", 1, timeout=10)
        bus.publish("Command", "Pold_Service", "Vesk_Service", "command", b"\x0a\x0b\x0c\x0d")
        assert bus.wait_for_acknowledgments("Command", timeout=10)
        assert service.wait_for_text("Data (4 bytes): A, B, C, D", 10), "\n".join(service.lines)
        heading = "Command received from Pold_Service to Vesk_Service"
        assert service.wait_for_text(heading, 1)
    # Acknowledged means decided on: a second report would be there by now.
    assert sum(heading in line for line in service.lines) == 1

"""The Python client and the C++ and Cyclone DDS members of a bus, each in
processes of their own, over real Fast DDS on loopback."""

import json

import pytest

import moxel
from conftest import CYCLONE_LOOPBACK, program


def pattern(size):
    return bytes((i * 31 + 7) & 0xFF for i in range(size))


@pytest.mark.parametrize("size", [0, 1, 65535, moxel.max_payload_size])
def test_python_payloads_reach_a_cpp_subscriber_equal(domain, processes, size):
    echo = processes([program("moxel"), "echo", "Command", "--format", "json", "--count", "1", "--verbose",
                      "--domain", str(domain)])
    assert echo.wait_for_text('subscription to "Command" created', 20)
    data = pattern(size)
    with moxel.Moxel(domain, participant_name="Pold_Service") as bus:
        bus.create_pub("Command")
        assert bus.wait_for_subscribers("Command", 1, timeout=20)
        bus.publish("Command", "Pold_Service", "Vesk_Service", "command", data, aux1="a1", aux2="a2")
        assert bus.wait_for_acknowledgments("Command", timeout=20)
    line = echo.wait_for(lambda line: line.startswith("{"), 20)
    assert line is not None, "the message did not arrive"
    assert json.loads(line) == {"topic": "Command", "source": "Pold_Service", "dest": "Vesk_Service",
                                "type": "command", "aux1": "a1", "aux2": "a2", "data": data.hex().upper()}


def test_eight_mib_from_cyclone_arrive_equal(domain, processes):
    with moxel.Moxel(domain, participant_name="python") as bus:
        subscription = bus.subscribe("Command")
        writer = processes([program("cyclone_peer"), "send", str(domain), "Command", "Vesk_Service",
                            "pattern:8388608"], env={"CYCLONEDDS_URI": CYCLONE_LOOPBACK})
        message = subscription.get(timeout=30)
        assert message is not None, "\n".join(writer.lines)
        assert (message.source, message.dest, len(message.data)) == ("Cyclone_Peer", "Vesk_Service", 8 << 20)
        assert message.data == pattern(8 << 20)


def test_a_burst_of_ten_thousand_arrives_complete_and_in_order(domain, processes):
    count = 10000
    with moxel.Moxel(domain, participant_name="python") as bus:
        subscription = bus.subscribe("Command")
        processes([program("cyclone_peer"), "send", str(domain), "Command", "Vesk_Service", "0102",
                   "transient-local", str(count)], env={"CYCLONEDDS_URI": CYCLONE_LOOPBACK})
        indexes = []
        while len(indexes) < count:
            message = subscription.get(timeout=20)
            assert message is not None, f"{len(indexes)} of {count} arrived"
            indexes.append(int(message.aux1))
        assert indexes == list(range(count))
        assert subscription.get(timeout=0.5) is None, "a message came twice"
        counts = bus.subscription_counts("Command")
        assert (counts["delivered"], counts["dropped"]) == (count, 0)


def test_survey_lists_the_members_and_their_topics(domain):
    with moxel.Moxel(domain, participant_name="Pold_Service") as bus:
        bus.create_pub("Telemetry")
        found = moxel.survey(domain, duration=1.5)
    assert "Pold_Service" in [member["name"] for member in found["members"]]
    telemetry = found["topics"]["Telemetry"]
    assert telemetry["type_name"] == moxel.wire_type_name
    assert [endpoint["owner"] for endpoint in telemetry["endpoints"] if endpoint["is_writer"]] == ["Pold_Service"]

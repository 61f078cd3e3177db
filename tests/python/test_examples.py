"""The README's Python examples, run as a user runs them, against vesk_service."""

import os
import subprocess
import sys

import pytest

from conftest import program


def test_the_test_procedure_passes_against_the_service(processes):
    service = processes([program("vesk_service")])
    assert service.wait_for_text('subscription to "Telemetry" created', 20)
    procedure = os.path.join(os.environ["MOXEL_EXAMPLES"], "test_vesk_service.py")
    run = subprocess.run([sys.executable, "-m", "pytest", "-q", "-p", "no:cacheprovider", procedure],
                         capture_output=True, text=True, timeout=120)
    assert run.returncode == 0, run.stdout + run.stderr


@pytest.mark.parametrize("example", ["pold_service.py", "pold_service_async.py"])
def test_pold_service_answers_the_service_and_prints_its_commands(processes, example):
    service = processes([program("vesk_service")])
    assert service.wait_for_text('subscription to "Telemetry" created', 20)
    pold = processes([sys.executable, os.path.join(os.environ["MOXEL_EXAMPLES"], example), "--duration", "6"])
    assert pold.wait_for_text("Command received from Vesk_Service: command, 55 aa 55 aa", 10), pold.lines
    assert service.wait_for_text("Data (4 bytes): A, B, C, D", 10), "the service never got Pold_Service's answer"
    if example == "pold_service_async.py":
        assert pold.wait_for_text("answered 1", 10), pold.lines
    # It ends by itself after --duration, its subscription and tasks with it.
    assert pold.process.wait(20) == 0, pold.lines

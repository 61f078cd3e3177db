"""What the Python tests share: a domain no other test process uses, the
programs of the build, and processes that are ended however a test ends."""

import fcntl
import os
import subprocess
import threading
import time

import pytest

# Domains 1 to 149 are the tests', claimed with the same lock files as the
# C++ tests' (held for the life of the process).
_LOCK_FOLDER = "/tmp/moxel-test-domains"
_FIRST_DOMAIN, _DOMAIN_COUNT = 1, 149
_held = []
_next = [os.getpid() % _DOMAIN_COUNT]

CYCLONE_LOOPBACK = (
    '<CycloneDDS><Domain><General><Interfaces><NetworkInterface name="lo"/></Interfaces>'
    "<AllowMulticast>false</AllowMulticast></General><Discovery><ParticipantIndex>auto</ParticipantIndex>"
    '<MaxAutoParticipantIndex>63</MaxAutoParticipantIndex><Peers><Peer address="127.0.0.1"/></Peers>'
    "</Discovery></Domain></CycloneDDS>"
)


def claim_domain():
    os.makedirs(_LOCK_FOLDER, mode=0o1777, exist_ok=True)
    for _ in range(_DOMAIN_COUNT):
        domain = _FIRST_DOMAIN + _next[0] % _DOMAIN_COUNT
        _next[0] += 1
        fd = os.open(os.path.join(_LOCK_FOLDER, str(domain)), os.O_RDWR | os.O_CREAT | os.O_NOFOLLOW, 0o666)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX | fcntl.LOCK_NB)
        except OSError:
            os.close(fd)
            continue
        _held.append(fd)
        return domain
    raise RuntimeError("every test domain is taken")


@pytest.fixture
def domain():
    return claim_domain()


def resident_kib():
    """This process's resident memory."""
    with open("/proc/self/status") as status:
        for line in status:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    raise RuntimeError("no VmRSS in /proc/self/status")


def program(name):
    folder = os.environ.get("MOXEL_BIN_DIR")
    if not folder:
        raise RuntimeError("MOXEL_BIN_DIR is not set: run the tests through ctest")
    return os.path.join(folder, name)


class Process:
    """A child process whose output lines are read on a thread of their own."""

    def __init__(self, argv, env=None):
        self.lines = []
        self._changed = threading.Condition()
        self.process = subprocess.Popen(
            argv, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, env={**os.environ, **(env or {})}
        )
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

    def _read(self):
        for line in self.process.stdout:
            with self._changed:
                self.lines.append(line.rstrip("\n"))
                self._changed.notify_all()

    def wait_for(self, predicate, timeout):
        """The first line for which `predicate` holds, or None after `timeout` seconds."""
        end = time.monotonic() + timeout
        seen = 0
        with self._changed:
            while True:
                for line in self.lines[seen:]:
                    if predicate(line):
                        return line
                seen = len(self.lines)
                left = end - time.monotonic()
                if left <= 0:
                    return None
                self._changed.wait(left)

    def wait_for_text(self, text, timeout):
        return self.wait_for(lambda line: text in line, timeout)

    def end(self):
        if self.process.poll() is None:
            self.process.terminate()
            try:
                self.process.wait(10)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()


@pytest.fixture
def processes():
    started = []

    def start(argv, env=None):
        started.append(Process(argv, env))
        return started[-1]

    yield start
    for process in started:
        process.end()

"""One core kept busy beside the benchmark: a spinning Python process, started and
stopped by the harness's worker for its whole "one core busy" pattern."""

from __future__ import annotations

import contextlib
import os
import subprocess
import sys

# The spinner reports on stdout once it spins, and stops by itself when the process
# that started it is gone (its parent changes), so that not even a killed worker
# leaves it behind.
SPIN = """
import os
parent = os.getppid()
print("spinning", flush=True)
while os.getppid() == parent:
    for _ in range(1_000_000):
        pass
"""


class Spinner:
    def __init__(self, process: subprocess.Popen):
        self.process = process

    def cpu_seconds(self) -> float:
        """User and system time the spinner has used so far."""
        with open(f"/proc/{self.process.pid}/stat") as file:
            fields = file.read().rsplit(")", 1)[1].split()
        return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


@contextlib.contextmanager
def one_core_busy():
    """Run a spinner for the duration of the block; it already spins when the block
    starts, and is killed and reaped when the block ends, by an error too."""
    process = subprocess.Popen([sys.executable, "-c", SPIN], stdout=subprocess.PIPE, text=True)
    try:
        if process.stdout.readline().strip() != "spinning":
            raise RuntimeError(f"the spinner did not start (status {process.wait()})")
        yield Spinner(process)
    finally:
        process.kill()
        process.wait()
        process.stdout.close()

"""A private environment and a simulated device server for the binding's
tests, made with the tools of the build under test."""

import os
import shutil
import subprocess
import sys
import tempfile
import time

import pytest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

TOOLS = os.environ.get("DUNAX_TOOLS_DIR",
                       os.path.normpath(os.path.join(HERE, "..", "..", "build", "tools")))

CONFIG = """\
LEVEL  REAL   12.5       constant
COUNT  LONG   7          constant
SMALL  SHORT  -3         constant
LABEL  ASCII  "tank one" constant
BROKEN REAL   0          error facility=1 code=5
SETPOINT REAL 1.5        constant writable
MODE   LONG   1          constant writable
NOTE   ASCII  empty      constant writable
RISING REAL   0          ramp rate=20
"""


def _env_file(path):
    out = {}
    with open(path) as f:
        for line in f:
            if line.startswith("export "):
                k, _, v = line[len("export "):].strip().partition("=")
                out[k] = v.strip("'")
    return out


_sim_output = [None]


@pytest.fixture(scope="session")
def sim_output(plant):
    """A function that returns what the simulated device server printed so far."""
    def read():
        f = _sim_output[0]
        f.seek(0)
        return f.read()
    return read


@pytest.fixture(scope="session")
def plant():
    """The logical device PLANT served by a simulated device server."""
    root = tempfile.mkdtemp(prefix="dunax-py-")
    saved = dict(os.environ)
    sim = None
    try:
        subprocess.run([os.path.join(TOOLS, "dunax_cli"), "init", root, "PLANT", "PYSIM"],
                       check=True, capture_output=True, timeout=30)
        os.environ.update(_env_file(os.path.join(root, "env")))
        # HPLANT: the same device server, which is also its history device server.
        with open(os.path.join(os.environ["DUNAXDEF"], "dunax_logical_devices.def"), "a") as f:
            f.write("HPLANT localhost PYSIM PYSIM\n")
        cfg = os.path.join(root, "sim.cfg")
        with open(cfg, "w") as f:
            f.write(CONFIG)
        out = open(os.path.join(root, "sim.out"), "w+")
        sim = subprocess.Popen([os.path.join(TOOLS, "dunax_dlgpsim"), "PYSIM", cfg,
                                "--history-period", "0.05", "--verbose"],
                               stdout=out, stderr=subprocess.STDOUT)
        for _ in range(500):  # at most 10 s
            out.seek(0)
            if "serving" in out.read() or sim.poll() is not None:
                break
            time.sleep(0.02)
        out.seek(0)
        assert "serving" in out.read(), "the simulated device server did not start"
        _sim_output[0] = out
        yield "PLANT"
    finally:
        if sim is not None:
            sim.terminate()
            try:
                sim.wait(timeout=5)
            except subprocess.TimeoutExpired:
                sim.kill()
                sim.wait(timeout=5)
        os.environ.clear()
        os.environ.update(saved)
        shutil.rmtree(root, ignore_errors=True)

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
"""


def _env_file(path):
    out = {}
    with open(path) as f:
        for line in f:
            if line.startswith("export "):
                k, _, v = line[len("export "):].strip().partition("=")
                out[k] = v.strip("'")
    return out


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
        cfg = os.path.join(root, "sim.cfg")
        with open(cfg, "w") as f:
            f.write(CONFIG)
        out = open(os.path.join(root, "sim.out"), "w+")
        sim = subprocess.Popen([os.path.join(TOOLS, "dunax_dlgpsim"), "PYSIM", cfg],
                               stdout=out, stderr=subprocess.STDOUT)
        for _ in range(500):  # at most 10 s
            out.seek(0)
            if "serving" in out.read() or sim.poll() is not None:
                break
            time.sleep(0.02)
        out.seek(0)
        assert "serving" in out.read(), "the simulated device server did not start"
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

"""The build lays the module out from a profile of src/profile_training.py, run against an
instrumented twin of the module. A run that fails there only warns and leaves the module without
a profile, so the build alone would never notice the workload breaking: it is run here, against
the module under test, and must finish cleanly and quietly."""

import os
import subprocess
import sys
from pathlib import Path

import corvane

SCRIPT = Path(__file__).resolve().parent.parent / "src" / "profile_training.py"


def test_the_profile_training_workload_runs_cleanly_against_the_module():
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(
        [str(Path(corvane.__file__).parent), *filter(None, [os.environ.get("PYTHONPATH")])]))
    got = subprocess.run([sys.executable, "-W", "error", str(SCRIPT), "1"], env=env,
                         capture_output=True, text=True, timeout=120)
    assert got.returncode == 0, got.stderr
    assert got.stderr == ""

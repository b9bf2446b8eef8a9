"""Runs the scenario executable the way its users do, each run in a fresh
home folder of its own, and gives back its exit status and output."""

import os
import subprocess
import sys
import tempfile

FETCH = "fetch_lands_byte_identical_with_progress_both_ends"
PUSH = "push_survives_target_brain_restart_exactly_once"
FAILING = "selftest_always_fails"

EXE = sys.argv[1] if len(sys.argv) > 1 else "build/zyl-daemon/zyl-scenarios"
SELFTEST = sys.argv[2] if len(sys.argv) > 2 else "build/zyl-daemon/zyl-scenarios-selftest"
# unittest reads the command line too: leave it only the program name.
del sys.argv[1:]


class Run:
    def __init__(self, status, stdout, stderr):
        self.status, self.stdout, self.stderr = status, stdout, stderr

    def __repr__(self):
        return f"exit {self.status}\n--- stdout\n{self.stdout}\n--- stderr\n{self.stderr}"


def run(*args, exe=None, timeout=240, prepare=None, env_extra=None):
    """prepare(folder), when given, sets the fresh folder up and returns the
    ZYL_HOME to run with (a path inside it)."""
    with tempfile.TemporaryDirectory(prefix="zyl-scenario-home-") as home:
        zyl_home = prepare(home) if prepare else home
        env = dict(os.environ, ZYL_HOME=zyl_home, ZYL_NTP_SERVER="off", **(env_extra or {}))
        p = subprocess.run([exe or EXE, *args], capture_output=True, env=env, timeout=timeout)
    return Run(p.returncode, p.stdout.decode("utf-8", "replace"),
               p.stderr.decode("utf-8", "replace"))

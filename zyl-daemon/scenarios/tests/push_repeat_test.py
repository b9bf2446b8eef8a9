"""The push scenario, with its brain restart, 20 times in a row: each run a
fresh process with fresh nodes, and not one may fail."""

import unittest

from scenario_exe import PUSH, run

RUNS = 20


class PushRepeat(unittest.TestCase):
    def test_push_survives_the_restart_every_time(self):
        for i in range(RUNS):
            r = run("--exact", PUSH)
            self.assertEqual(r.status, 0, f"run {i + 1} of {RUNS}: {r}")
            self.assertIn("1 passed; 0 failed", r.stdout)


if __name__ == "__main__":
    unittest.main(verbosity=2)

"""The scenario executable's command line and its three report forms."""

import json
import os
import re
import subprocess
import tempfile
import time
import unittest
import xml.etree.ElementTree as ET

from scenario_exe import EXE, FAILING, FETCH, PUSH, SELFTEST, run


class CommandLine(unittest.TestCase):
    def test_help_explains_the_options_and_exits_zero(self):
        r = run("--help")
        self.assertEqual(r.status, 0, r)
        for word in ("Usage:", "--list", "--exact", "--format", "--test-threads"):
            self.assertIn(word, r.stdout)

    def test_list_gives_the_scenarios_in_order(self):
        r = run("--list")
        self.assertEqual(r.status, 0, r)
        self.assertEqual(r.stdout, f"{FETCH}: scenario\n{PUSH}: scenario\n\n2 scenarios\n")

    def test_list_in_junit_form_names_each_scenario_as_skipped(self):
        for args, want in [([], [FETCH, PUSH]), (["push"], [PUSH])]:
            r = run("--list", "--format", "junit", *args)
            self.assertEqual(r.status, 0, r)
            root = ET.fromstring(r.stdout.encode("utf-8"))
            suite = root.find("testsuite")
            self.assertEqual((suite.get("tests"), suite.get("skipped")), (str(len(want)), str(len(want))))
            cases = suite.findall("testcase")
            self.assertEqual([c.get("name") for c in cases], want)
            for c in cases:
                self.assertIsNotNone(c.find("skipped"), c.get("name"))

    def test_filters_are_substrings_unless_exact(self):
        cases = [
            (["push"], [PUSH]),
            (["fetch", "restart"], [FETCH, PUSH]),
            (["no_such_scenario"], []),
            (["--exact", "push"], []),
            (["--exact", FETCH], [FETCH]),
        ]
        for args, want in cases:
            r = run("--list", "--format", "json", *args)
            self.assertEqual(r.status, 0, r)
            got = [json.loads(line)["name"] for line in r.stdout.splitlines()]
            self.assertEqual(got, want, args)

    def test_bad_command_lines_exit_two_with_a_clear_message(self):
        cases = [
            (["--format", "xml"], "unknown format 'xml' (expected console, json or junit)"),
            (["--test-threads", "0"], "--test-threads takes a positive whole number"),
            (["--bogus"], "unknown option '--bogus'"),
            (["--format"], "--format needs a value"),
        ]
        for args, message in cases:
            r = run(*args)
            self.assertEqual(r.status, 2, (args, r))
            self.assertIn(message, r.stderr)
            self.assertIn("--help", r.stderr)
            self.assertEqual(r.stdout, "")


class Reports(unittest.TestCase):
    def test_console_run_of_both_scenarios_passes(self):
        r = run()
        self.assertEqual(r.status, 0, r)
        self.assertIn("running 2 scenarios\n", r.stdout)
        self.assertIn(f"scenario {FETCH} ... ok\n", r.stdout)
        self.assertIn(f"scenario {PUSH} ... ok\n", r.stdout)
        self.assertIn("scenario result: ok. 2 passed; 0 failed; 0 filtered out; finished in ",
                      r.stdout)
        self.assertNotIn("failures:", r.stdout)

    def test_json_lines_one_event_per_scenario_then_a_summary(self):
        r = run("--format", "json", "--test-threads", "1")
        self.assertEqual(r.status, 0, r)
        events = [json.loads(line) for line in r.stdout.splitlines()]
        self.assertEqual(len(events), 3, r)
        self.assertEqual(sorted(e["name"] for e in events[:2]), sorted([FETCH, PUSH]))
        for e in events[:2]:
            self.assertEqual((e["type"], e["event"]), ("scenario", "ok"))
            self.assertGreaterEqual(e["exec_time"], 0)
        self.assertEqual(events[2]["type"], "suite")
        self.assertEqual((events[2]["event"], events[2]["passed"], events[2]["failed"]),
                         ("ok", 2, 0))

    def test_failure_shows_its_output_and_exits_one(self):
        r = run(FAILING, exe=SELFTEST)
        self.assertEqual(r.status, 1, r)
        self.assertIn(f"scenario {FAILING} ... FAILED\n", r.stdout)
        self.assertIn(f"---- {FAILING} ----\nselftest: about to fail\nfailed: deliberate failure",
                      r.stdout)
        self.assertIn("scenario result: FAILED. 0 passed; 1 failed; 2 filtered out;", r.stdout)

    def test_junit_parses_with_a_real_xml_parser_and_escapes_the_failure(self):
        r = run("--format", "junit", exe=SELFTEST)
        self.assertEqual(r.status, 1, r)
        root = ET.fromstring(r.stdout.encode("utf-8"))
        self.assertEqual(root.tag, "testsuites")
        suite = root.find("testsuite")
        self.assertEqual((suite.get("tests"), suite.get("failures")), ("3", "1"))
        cases = {c.get("name"): c for c in suite.findall("testcase")}
        self.assertEqual(set(cases), {FETCH, PUSH, FAILING})
        for name in (FETCH, PUSH):
            self.assertIsNone(cases[name].find("failure"), name)
            float(cases[name].get("time"))
        failure = cases[FAILING].find("failure")
        want = "deliberate failure <&>\"' \ufffd \ufffd end"
        self.assertEqual(failure.get("message"), want)
        self.assertEqual(failure.text, want)
        self.assertEqual(cases[FAILING].find("system-out").text, "selftest: about to fail\n")


def _access_list_is(kind):
    """A home whose access list is unusable in the given way; the path that
    the failure must name."""
    def prepare(home):
        trust = os.path.join(home, "identity", "trust")
        if kind == "a file as ZYL_HOME":
            path = os.path.join(home, "home-file")
            with open(path, "w") as f:
                f.write("not a folder\n")
            return path
        os.makedirs(trust)
        access = os.path.join(trust, "access.json")
        if kind == "not JSON":
            with open(access, "w") as f:
                f.write("{ nodes: \n")
        else:  # unreadable: a folder where the file should be
            os.mkdir(access)
        return home
    return prepare


class UnwritableReport(unittest.TestCase):
    def run_into(self, stdout, *args, exe=None):
        with tempfile.TemporaryDirectory(prefix="zyl-scenario-home-") as home:
            env = dict(os.environ, ZYL_HOME=home, ZYL_NTP_SERVER="off")
            p = subprocess.run([exe or EXE, *args], stdout=stdout, stderr=subprocess.PIPE, env=env,
                               timeout=240)
        return p.returncode, p.stderr.decode("utf-8", "replace")

    def test_a_report_that_cannot_be_written_is_a_failure(self):
        # A full disk or a reader that has gone: the report is lost, so the
        # run must not say it succeeded.
        cases = [
            ((), None, "no space left on device"),
            (("--format", "junit"), None, "no space left on device"),
            (("--list",), None, "no space left on device"),
            (("--help",), None, "no space left on device"),
            ((FAILING,), SELFTEST, "no space left on device"),
            (("--list", "--format", "json"), None, "broken pipe"),
        ]
        for args, exe, why in cases:
            if why == "broken pipe":
                r, w = os.pipe()
                os.close(r)
                try:
                    status, err = self.run_into(w, *args, exe=exe)
                finally:
                    os.close(w)
            else:
                with open("/dev/full", "wb") as full:
                    status, err = self.run_into(full, *args, exe=exe)
            self.assertEqual(status, 1, (args, err))
            self.assertIn("cannot write the report to standard output: " + why, err.lower(), args)


class SocketFiles(unittest.TestCase):
    def test_a_run_leaves_no_socket_file_behind(self):
        # The nodes live until the process ends, but their socket names are
        # never bound again: a file left per node would pile up run by run.
        cases = [
            ((), None, 0),
            (("--exact", PUSH), None, 0),
            ((FAILING,), SELFTEST, 1),
            (("--format", "junit"), SELFTEST, 1),
        ]
        for args, exe, status in cases:
            with tempfile.TemporaryDirectory(prefix="zyl-scenario-sock-") as sock:
                r = run(*args, exe=exe, env_extra={"ZYL_LOCALSOCK_DIR": sock})
                self.assertEqual(r.status, status, (args, r))
                self.assertEqual(os.listdir(sock), [], (args, r))

    def test_a_run_killed_with_sigkill_leaves_a_home_the_next_run_uses(self):
        with tempfile.TemporaryDirectory(prefix="zyl-scenario-home-") as home, \
                tempfile.TemporaryDirectory(prefix="zyl-scenario-sock-") as sock:
            env = dict(os.environ, ZYL_HOME=home, ZYL_NTP_SERVER="off", ZYL_LOCALSOCK_DIR=sock)
            killed = subprocess.Popen([EXE, "--test-threads", "1"], env=env, stdout=subprocess.DEVNULL,
                                      stderr=subprocess.DEVNULL)
            deadline = time.monotonic() + 60
            while not os.listdir(sock) and killed.poll() is None and time.monotonic() < deadline:
                time.sleep(0.001)
            killed.kill()
            killed.wait()
            left = set(os.listdir(sock))
            r = run(env_extra={"ZYL_LOCALSOCK_DIR": sock}, prepare=lambda _: home)
            self.assertEqual(r.status, 0, r)
            self.assertIn("2 passed; 0 failed", r.stdout)
            self.assertEqual(set(os.listdir(sock)), left, r)


class BrokenHomes(unittest.TestCase):
    def test_an_unusable_access_list_is_named_in_a_marker_and_in_the_failure(self):
        cases = [
            ("not JSON", "not a valid access list"),
            ("a folder", "is a directory"),
            ("a file as ZYL_HOME", "home-file is a file, not a folder"),
        ]
        for kind, why in cases:
            r = run("--exact", FETCH, prepare=_access_list_is(kind))
            self.assertEqual(r.status, 1, (kind, r))
            self.assertRegex(r.stdout, r"why: access list \S*access\.json: .*" + re.escape(why), (kind, r))
            self.assertIn("every peer but this node is refused until it is mended", r.stdout, kind)
            markers = [l for l in r.stderr.splitlines() if l.startswith("ACCESS_LIST_UNUSABLE: access list ")]
            self.assertEqual(len(markers), 1, (kind, r))
            self.assertIn(why, markers[0], kind)


if __name__ == "__main__":
    unittest.main(verbosity=2)

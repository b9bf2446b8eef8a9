"""scripts/bootstrap with a fake apt-get, in a mount namespace of its own
whose /usr/sbin is an empty folder, so the machine's own policy-rc.d is never
touched: the hook that keeps services from starting during the install must
be gone afterwards however the install ends. Needs root and unshare."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BOOTSTRAP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bootstrap")

# "update" succeeds; "indextargets" names a source index, as on a machine
# whose deb-src lines are there; "install" says it began and then does what
# INSTALL says.
FAKE_APT = """#!/bin/sh
[ "$1" = update ] && exit 0
[ "$1" = indextargets ] && { echo Sources; exit 0; }
touch "$FAKE_DIR/install-began"
case "$INSTALL" in
  fail) exit 100 ;;
  hang) exec sleep 120 ;;
esac
exit 0
"""


def can_run():
    if os.geteuid() != 0 or not shutil.which("unshare"):
        return False
    return subprocess.run(["unshare", "-m", "true"], capture_output=True).returncode == 0


@unittest.skipUnless(can_run(), "needs root and mount namespaces")
class PolicyHook(unittest.TestCase):
    def run_bootstrap(self, install, existing_hook=None, interrupt=None):
        """The exit status and what /usr/sbin held after the run."""
        with tempfile.TemporaryDirectory(prefix="zyl-bootstrap-") as d:
            sbin, fake = os.path.join(d, "sbin"), os.path.join(d, "bin")
            os.mkdir(sbin)
            os.mkdir(fake)
            if existing_hook is not None:
                with open(os.path.join(sbin, "policy-rc.d"), "w") as f:
                    f.write(existing_hook)
            for name, text in [("apt-get", FAKE_APT), ("dpkg-query", "#!/bin/sh\nexit 1\n"),
                               ("systemctl", "#!/bin/sh\nexit 0\n")]:
                path = os.path.join(fake, name)
                with open(path, "w") as f:
                    f.write(text)
                os.chmod(path, 0o755)
            env = dict(os.environ, PATH=fake + ":" + os.environ["PATH"], FAKE_DIR=d, INSTALL=install)
            script = 'mount --bind "$1" /usr/sbin && exec "$2"'
            cmd = ["unshare", "-m", "--propagation", "private", "bash", "-c", script, "-", sbin, BOOTSTRAP]
            p = subprocess.Popen(cmd, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE,
                                 start_new_session=True)
            if interrupt:
                began = os.path.join(d, "install-began")
                deadline = time.monotonic() + 60
                while not os.path.exists(began) and p.poll() is None and time.monotonic() < deadline:
                    time.sleep(0.01)
                os.killpg(p.pid, interrupt)
            try:
                _, err = p.communicate(timeout=120)
            except subprocess.TimeoutExpired:
                os.killpg(p.pid, signal.SIGKILL)
                raise
            left = {}
            for n in os.listdir(sbin):
                with open(os.path.join(sbin, n)) as f:
                    left[n] = f.read()
            return p.returncode, left, err.decode("utf-8", "replace")

    def test_the_hook_is_removed_however_the_install_ends(self):
        cases = [
            ("installed", "ok", None, 0),
            ("install failed", "fail", None, 100),
            ("interrupted", "hang", signal.SIGINT, None),
            ("terminated", "hang", signal.SIGTERM, None),
        ]
        for what, install, interrupt, status in cases:
            rc, left, err = self.run_bootstrap(install, interrupt=interrupt)
            if status is not None:
                self.assertEqual(rc, status, (what, err))
            else:
                self.assertNotEqual(rc, 0, (what, err))
            self.assertEqual(left, {}, (what, err))

    def test_a_hook_that_was_there_already_is_kept(self):
        for install, interrupt in [("ok", None), ("hang", signal.SIGINT)]:
            rc, left, err = self.run_bootstrap(install, existing_hook="#!/bin/sh\nexit 0\n", interrupt=interrupt)
            self.assertEqual(left, {"policy-rc.d": "#!/bin/sh\nexit 0\n"}, (install, err))


if __name__ == "__main__":
    del sys.argv[1:]
    unittest.main(verbosity=2)

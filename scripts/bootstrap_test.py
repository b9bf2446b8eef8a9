"""scripts/bootstrap with a fake apt-get.

PolicyHook runs it in a mount namespace of its own whose /usr/sbin is an
empty folder, so the machine's own policy-rc.d is never touched: the hook that
keeps services from starting during the install must be gone afterwards
however the install ends. Needs root and unshare.

SourceEntries runs it on fake apt roots (ZYL_APT_ROOT) of each layout, with
the machine's own apt reading them: the deb-src entries written must cover
every archive apt uses, once, with the options apt requires to match."""

import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

BOOTSTRAP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "bootstrap")

# "update" succeeds; "indextargets" lists one archive with its source index
# fetched, as on a machine whose deb-src lines are there; "install" says it
# began and then does what INSTALL says.
FAKE_APT = """#!/bin/sh
case " $* " in
  *" update "*) exit 0 ;;
  *" indextargets "*)
    touch "$FAKE_DIR/Sources"
    echo "deb|http://a.example/|s|main|/etc/apt/sources.list:1|$FAKE_DIR/Packages|main/binary-all/Packages"
    echo "deb-src|http://a.example/|s|main|/etc/apt/sources.list:2|$FAKE_DIR/Sources|main/source/Sources"
    exit 0 ;;
esac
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
            # The fake archive's entries are read from, and written to, d.
            env = dict(os.environ, PATH=fake + ":" + os.environ["PATH"], FAKE_DIR=d, INSTALL=install,
                       ZYL_APT_ROOT=d)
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


# What the fakes below do: indextargets is the machine's own apt, reading the
# fake root; update is logged, and fetches (empty) source indexes unless
# FAKE_FETCH is 0; every package is installed.
SRC_APT = """#!/bin/sh
case " $* " in
  *" indextargets "*) exec /usr/bin/apt-get "$@" ;;
  *" update "*)
    echo update >>"$FAKE_LOG"
    [ "$FAKE_FETCH" = 0 ] && exit 0
    /usr/bin/apt-get -o Dir="$ZYL_APT_ROOT" --no-release-info indextargets --format '$(TARGET_OF) $(FILENAME)' |
      sed -n 's/^deb-src //p' | while read -r f; do : >"$f"; done ;;
  *) echo "$*" >>"$FAKE_LOG" ;;
esac
"""
SRC_FAKES = [("apt-get", SRC_APT), ("dpkg-query", "#!/bin/sh\necho 'install ok installed'\n"),
             ("sudo", '#!/bin/sh\nexec "$@"\n')]

HEADER = "# Debian source packages, for the build of ngtcp2 (scripts/bootstrap)\n"
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"
DEBIAN_SOURCES = f"""Types: deb
URIs: http://deb.debian.org/debian
Suites: bookworm bookworm-updates
Components: main non-free-firmware
Signed-By: {KEYRING}

Types: deb
URIs: http://deb.debian.org/debian-security
Suites: bookworm-security
Components: main non-free-firmware
Signed-By: {KEYRING}
"""
DEBIAN_SOURCES_SRC = HEADER + f"""Types: deb-src
URIs: http://deb.debian.org/debian/
Suites: bookworm bookworm-updates
Components: main non-free-firmware
Signed-By: {KEYRING}

Types: deb-src
URIs: http://deb.debian.org/debian-security/
Suites: bookworm-security
Components: main non-free-firmware
Signed-By: {KEYRING}
"""
KEY_BLOCK = """Signed-By:
 -----BEGIN PGP PUBLIC KEY BLOCK-----
 .
 mDMEZMtEXhYJKwYBBAHaRw8BAQdA
 -----END PGP PUBLIC KEY BLOCK-----
"""
D = "etc/apt/sources.list.d/"
LIST, SOURCES = D + "zyl-core-src.list", D + "zyl-core-src.sources"
LISTS = "var/lib/apt/lists/"
NO_SOURCES = {"https://apt.example.org/", "file:/srv/repo/"}
ARCH = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()


@unittest.skipUnless(os.access("/usr/bin/apt-get", os.X_OK), "needs apt")
class SourceEntries(unittest.TestCase):
    def run_bootstrap(self, root, fetch=True):
        fake = os.path.join(root, "fake-bin")
        os.makedirs(fake, exist_ok=True)
        for name, text in SRC_FAKES:
            with open(os.path.join(fake, name), "w") as f:
                f.write(text)
            os.chmod(os.path.join(fake, name), 0o755)
        log = os.path.join(root, "apt.log")
        open(log, "w").close()
        env = dict(os.environ, PATH=fake + ":" + os.environ["PATH"], ZYL_APT_ROOT=root,
                   FAKE_LOG=log, FAKE_FETCH="1" if fetch else "0")
        p = subprocess.run([BOOTSTRAP], env=env, capture_output=True, text=True, timeout=120)
        with open(log) as f:
            return p.returncode, p.stderr, f.read()

    def targets(self, root):
        """(type, uri, suite, component) of each target apt reads from root, once per entry."""
        p = subprocess.run(["/usr/bin/apt-get", "-o", "Dir=" + root, "--no-release-info", "indextargets",
                            "--format", "$(TARGET_OF) $(REPO_URI) $(RELEASE) $(COMPONENT) $(SOURCESENTRY)"],
                           capture_output=True, text=True)
        self.assertEqual(p.returncode, 0, p.stderr)
        return sorted({tuple(line.split()[:4]) + (line.split()[4],) for line in p.stdout.splitlines()})

    def test_each_layout_gets_deb_src_entries_for_every_archive_apt_uses(self):
        cases = [
            ("Debian 12's debian.sources", {D + "debian.sources": DEBIAN_SOURCES},
             {SOURCES: DEBIAN_SOURCES_SRC}),
            ("a .sources file of another name, a key block, comments, a disabled stanza",
             {D + "mirror.sources": "# the machine's mirror\n\nEnabled: no\nTypes: deb\nURIs: http://old.example/\n"
                                    "Suites: bookworm\nComponents: main\n\n"
                                    "Types: deb\n# near\nURIs: http://mirror.example/debian\nSuites: bookworm\n"
                                    "Components: main\n" + KEY_BLOCK},
             {SOURCES: HEADER + "Types: deb-src\nURIs: http://mirror.example/debian/\nSuites: bookworm\n"
                                "Components: main\n" + KEY_BLOCK.rstrip("\n") + "\n"}),
            ("sources.list with indented lines, options and comments",
             {"etc/apt/sources.list":
              "# deb cdrom:[Debian GNU/Linux 12]/ bookworm main\n"
              f"   deb [ arch=amd64 signed-by={KEYRING} ] http://deb.debian.org/debian bookworm main contrib # main\n"
              "\tdeb http://deb.debian.org/debian bookworm-updates main\n"
              f" deb [signed-by={KEYRING}] http://security.debian.org/debian-security bookworm-security main\n"},
             {LIST: HEADER +
              f"deb-src [ arch=amd64 signed-by={KEYRING} ] http://deb.debian.org/debian bookworm main contrib\n"
              "deb-src http://deb.debian.org/debian bookworm-updates main\n"
              f"deb-src [signed-by={KEYRING}] http://security.debian.org/debian-security bookworm-security main\n"}),
            ("security in a file of its own, the main archive's deb-src there already",
             {"etc/apt/sources.list": "deb http://deb.debian.org/debian bookworm main\n"
                                      "deb-src http://deb.debian.org/debian bookworm main\n",
              D + "security.list": "deb http://deb.debian.org/debian-security bookworm-security main\n"},
             {LIST: HEADER + "deb-src http://deb.debian.org/debian-security bookworm-security main\n"}),
            ("a third party's source index only",
             {D + "debian.sources": DEBIAN_SOURCES,
              D + "vendor.list": "deb http://apt.example.org/ stable main\ndeb-src http://apt.example.org/ stable main\n",
              D + "vendor.list.disabled": "deb http://off.example.org/ stable main\n"},
             {SOURCES: DEBIAN_SOURCES_SRC}),
            ("a stanza partly covered",
             {D + "debian.sources": "Types: deb\nURIs: http://deb.debian.org/debian\n"
                                    "Suites: bookworm bookworm-updates\nComponents: main contrib\n",
              "etc/apt/sources.list": "deb-src http://deb.debian.org/debian bookworm main\n"},
             {SOURCES: HEADER + "Types: deb-src\nURIs: http://deb.debian.org/debian/\nSuites: bookworm\n"
                                "Components: contrib\n\nTypes: deb-src\nURIs: http://deb.debian.org/debian/\n"
                                "Suites: bookworm-updates\nComponents: main contrib\n"}),
            ("both formats, and a flat archive",
             {"etc/apt/sources.list": "deb http://flat.example/repo ./\n"
                                      "deb http://flat2.example/ ./\ndeb-src http://flat2.example/ ./\n",
              D + "debian.sources": DEBIAN_SOURCES},
             {LIST: HEADER + "deb-src http://flat.example/repo ./\n", SOURCES: DEBIAN_SOURCES_SRC}),
            ("archives whose Release files name no source index, and one without a Release file",
             {"etc/apt/sources.list": "deb https://apt.example.org/ stable main\n"
                                      "deb [trusted=yes] file:/srv/repo ./\n"
                                      "deb http://deb.debian.org/debian bookworm main\n",
              LISTS + "apt.example.org_dists_stable_InRelease": f" 0123 10 main/binary-{ARCH}/Packages\n",
              LISTS + f"apt.example.org_dists_stable_main_binary-{ARCH}_Packages": "",
              LISTS + "_srv_repo_._Packages": "",
              LISTS + "deb.debian.org_debian_dists_bookworm_InRelease":
                  f" 0123 10 main/binary-{ARCH}/Packages\n 4567 20 main/source/Sources.xz\n"},
             {LIST: HEADER + "deb-src http://deb.debian.org/debian bookworm main\n"}),
            ("deb-src entries whose source index apt has not fetched yet",
             {D + "debian.sources": DEBIAN_SOURCES.replace("Types: deb", "Types: deb deb-src")}, {}),
            ("every archive with its deb-src entries already, and a file of ours left from before",
             {"etc/apt/sources.list": "deb http://deb.debian.org/debian bookworm main\n",
              D + "debian.sources": "Types: deb deb-src\nURIs: http://deb.debian.org/debian-security\n"
                                    "Suites: bookworm-security\nComponents: main\n",
              D + "src.list": "deb-src http://deb.debian.org/debian bookworm main\n",
              LIST: HEADER + "deb-src http://deb.debian.org/debian bookworm main\n"},
             {}),
        ]
        for what, files, want in cases:
            with tempfile.TemporaryDirectory(prefix="zyl-apt-root-") as root:
                os.makedirs(os.path.join(root, D))
                os.makedirs(os.path.join(root, LISTS))
                for path, text in files.items():
                    with open(os.path.join(root, path), "w") as f:
                        f.write(text)
                rc, err, log = self.run_bootstrap(root)
                self.assertEqual(rc, 0, (what, err))
                self.assertNotIn("could not", err, what)
                for path in (LIST, SOURCES):
                    got = None
                    if os.path.exists(os.path.join(root, path)):
                        with open(os.path.join(root, path)) as f:
                            got = f.read()
                    self.assertEqual(got, want.get(path), (what, path))
                # Each case has something to fetch the first time.
                self.assertEqual(log, "update\n", what)
                # apt reads the result (options agree), every archive has its
                # source index, and none has it twice.
                targets = self.targets(root)
                archives = {t[1:4] for t in targets if t[0] == "deb" and t[1] not in NO_SOURCES}
                sources = [t[1:4] for t in targets if t[0] == "deb-src"]
                self.assertEqual(set(sources) & archives, archives, what)
                self.assertEqual(len(set(sources)), len(sources), (what, sources))
                # Nothing more to do the second time.
                rc, err, log = self.run_bootstrap(root)
                self.assertEqual((rc, err, log), (0, "", ""), what)

    def test_what_it_cannot_do_is_said_and_nothing_of_ours_is_lost(self):
        ours = HEADER + "Types: deb-src\nURIs: http://kept.example/\nSuites: s\nComponents: main\n"
        cases = [
            # what, files, stderr must hold, whether apt-get update runs
            ("no archive", {SOURCES: ours}, "could not find an archive apt uses", False),
            ("entries apt cannot read", {"etc/apt/sources.list": "deb [signed-by=/a] http://a.example/ s main\n",
                                         D + "b.list": "deb-src [signed-by=/b] http://a.example/ s main\n",
                                         SOURCES: ours},
             "could not read apt's sources", False),
            ("a source index apt does not fetch",
             {D + "debian.sources": DEBIAN_SOURCES.replace("Types: deb", "Types: deb deb-src")},
             "could not fetch the source index of http://deb.debian.org/debian/ bookworm main,", True),
        ]
        for what, files, message, update in cases:
            with tempfile.TemporaryDirectory(prefix="zyl-apt-root-") as root:
                os.makedirs(os.path.join(root, D))
                for path, text in files.items():
                    with open(os.path.join(root, path), "w") as f:
                        f.write(text)
                rc, err, log = self.run_bootstrap(root, fetch=False)
                self.assertEqual(rc, 0, (what, err))
                self.assertIn("bootstrap: " + message, err, what)
                self.assertEqual(log, "update\n" if update else "", what)
                for path, text in files.items():
                    with open(os.path.join(root, path)) as f:
                        self.assertEqual(f.read(), text, (what, path))

if __name__ == "__main__":
    del sys.argv[1:]
    unittest.main(verbosity=2)

"""scripts/ngtcp2-source against altered copies of Debian's source of ngtcp2,
given by a fake apt-get: which revisions it takes, what it refuses and says,
and when a build tree fetches again. Never uses the network.
  ngtcp2_source_test.py TREE PATCH
TREE is an unpacked Debian source of ngtcp2 0.12.1 (the build tree's
ngtcp2/dl/ngtcp2-0.12.1+dfsg), PATCH the patch the build applies to it."""

import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "ngtcp2-source")
TREE = PATCH = None

# `apt-get source [--print-uris] ... ngtcp2[=REV]`: the candidate is FAKE_REV,
# and a pinned REV is there when FAKE_HAVE names it; FAKE_TREES/REV holds what
# fetching REV unpacks. FAKE_FAIL=1 is a machine without deb-src entries.
FAKE_APT = """#!/bin/sh
for a; do last=$a; done
case "$last" in ngtcp2=*) rev=${last#ngtcp2=} ;; *) rev=$FAKE_REV ;; esac
if [ "$FAKE_FAIL" = 1 ]; then echo "E: You must put some 'deb-src' URIs in your sources.list" >&2; exit 100; fi
case " $FAKE_REV $FAKE_HAVE " in
  *" $rev "*) ;;
  *) echo "E: Can not find version '$rev' of package 'ngtcp2'" >&2; exit 100 ;;
esac
case " $* " in
  *" --print-uris "*) echo "'http://deb.example/ngtcp2_$rev.dsc' ngtcp2_$rev.dsc 2327 SHA256:0"; exit 0 ;;
esac
echo "fetch $rev" >>"$FAKE_LOG"
cp -R "$FAKE_TREES/$rev/." . && touch "ngtcp2_$rev.dsc"
"""

UPSTREAM = "ngtcp2-0.12.1+dfsg"


def rev(n):
    return f"0.12.1+dfsg-1+deb12u{n}"


def set_revision(tree, revision):
    path = os.path.join(tree, "debian", "changelog")
    with open(path) as f:
        old = f.read()
    with open(path, "w") as f:
        f.write(f"ngtcp2 ({revision}) bookworm-security; urgency=medium\n\n  * A test's.\n\n"
                f" -- Test <test@example.org>  Thu, 01 Jan 2026 00:00:00 +0000\n\n" + old)


def edit(tree, path, change):
    path = os.path.join(tree, path)
    with open(path) as f:
        lines = f.read().split("\n")
    change(lines)
    with open(path, "w") as f:
        f.write("\n".join(lines))


def first_hunk():
    """The file of the patch's first hunk that begins with a context line, and that line's number."""
    with open(PATCH) as f:
        text = f.read()
    file = None
    lines = text.split("\n")
    for i, line in enumerate(lines):
        if line.startswith("+++ "):
            file = line[4:].split("\t")[0].split("/", 1)[1]
        m = re.match(r"@@ -(\d+)", line)
        if m and lines[i + 1].startswith(" "):
            return file, int(m.group(1))
    raise AssertionError("the patch has no hunk that begins with a context line")


def unrelated(tree):
    # Lines before every hunk of a file the patch changes (its hunks move),
    # and a line of a file it does not touch.
    file, _ = first_hunk()
    edit(tree, file, lambda lines: lines.__setitem__(slice(1, 1), ["/* a fix */", "/* of Debian's */", ""]))
    edit(tree, "lib/ngtcp2_str.c", lambda lines: lines.append("/* another fix */"))


def context(tree):
    # The line a hunk begins with: patch's default fuzz would let it through.
    file, n = first_hunk()
    edit(tree, file, lambda lines: lines.__setitem__(n - 1, lines[n - 1] + " /* a fix */"))


class Ngtcp2Source(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.mkdtemp(prefix="zyl-ngtcp2-source-")
        self.addCleanup(shutil.rmtree, self.tmp)
        self.bin = os.path.join(self.tmp, "bin")
        os.mkdir(self.bin)
        with open(os.path.join(self.bin, "apt-get"), "w") as f:
            f.write(FAKE_APT)
        os.chmod(os.path.join(self.bin, "apt-get"), 0o755)
        self.trees = os.path.join(self.tmp, "trees")
        self.log = os.path.join(self.tmp, "fetches")

    def tree(self, revision, change=None, name=UPSTREAM, says=None):
        """What fetching REVISION unpacks: the real source, changed."""
        dest = os.path.join(self.trees, revision, name)
        shutil.copytree(TREE, dest, symlinks=True)
        set_revision(dest, says or revision)
        if change:
            change(dest)

    def run_script(self, build, candidate, pin="", have="", fail=False, patch=None):
        open(self.log, "w").close()
        env = dict(os.environ, PATH=self.bin + ":" + os.environ["PATH"], FAKE_REV=candidate, FAKE_HAVE=have,
                   FAKE_TREES=self.trees, FAKE_LOG=self.log, FAKE_FAIL="1" if fail else "0")
        p = subprocess.run([SCRIPT, build, patch or PATCH] + ([pin] if pin else []), env=env,
                           capture_output=True, text=True, timeout=300)
        with open(self.log) as f:
            return p.returncode, p.stderr, f.read().split()

    def stamp(self, build):
        with open(os.path.join(build, "src", ".zyl-source")) as f:
            return f.read()

    def patched(self, build):
        """Whether build/src holds the tree with the patch applied."""
        return subprocess.run(["patch", "-d", os.path.join(build, "src"), "-p1", "-R", "--dry-run", "--fuzz=0",
                               "--batch", "-i", PATCH], capture_output=True).returncode == 0

    def sha(self, patch=None):
        return subprocess.run(["sha256sum", patch or PATCH], capture_output=True, text=True).stdout.split()[0]

    def test_revisions_of_upstream_0_12_1_the_patch_applies_to_are_taken_and_others_refused(self):
        cases = [
            # what, revision, tree, change, taken, stderr must hold
            ("a new revision whose changes the patch does not touch", rev(90), UPSTREAM, unrelated, True,
             ["ngtcp2 " + rev(90), "offset"]),
            ("a new revision that changed a context line of the patch", rev(91), UPSTREAM, context, False,
             ["ngtcp2 " + rev(91), "FAILED", "does not apply without fuzz", "-DZYL_NGTCP2_REVISION="]),
            ("upstream 0.12.10", "0.12.10+dfsg-1", "ngtcp2-0.12.10+dfsg", None, False,
             ["0.12.10+dfsg-1, not a Debian revision of upstream 0.12.1", "-DZYL_NGTCP2_REVISION="]),
            ("upstream 0.13.0", "0.13.0+dfsg-1", "ngtcp2-0.13.0+dfsg", None, False, ["0.13.0+dfsg-1, not a"]),
            ("a backport's revision", "0.12.1+dfsg-1~bpo11+1", UPSTREAM, None, False, ["0.12.1+dfsg-1~bpo11+1, not a"]),
        ]
        for what, revision, name, change, taken, says in cases:
            self.tree(revision, change, name)
            build = os.path.join(self.tmp, "build-" + revision)
            rc, err, fetches = self.run_script(build, revision)
            self.assertEqual(rc == 0, taken, (what, err))
            for s in says:
                self.assertIn(s, err, what)
            if taken:
                self.assertEqual(self.stamp(build), f"revision {revision}\npatch {self.sha()}\n", what)
                self.assertTrue(self.patched(build), what)
            else:
                self.assertFalse(os.path.exists(os.path.join(build, "src")), what)
            if "0.12.1+dfsg-" not in revision:
                self.assertEqual(fetches, [], what)

    def test_a_tree_that_is_not_what_apt_named_is_refused(self):
        self.tree(rev(93), says=rev(94))
        self.tree(rev(95), name="ngtcp2-0.12.10+dfsg")
        for revision, says in [(rev(93), "ngtcp2-0.12.1+dfsg of revision " + rev(94)), (rev(95), "gave ngtcp2-0.12.10+dfsg")]:
            build = os.path.join(self.tmp, "build-" + revision)
            rc, err, _ = self.run_script(build, revision)
            self.assertNotEqual(rc, 0, revision)
            self.assertIn(says, err, revision)
            self.assertFalse(os.path.exists(os.path.join(build, "src")), revision)

    def test_a_build_tree_fetches_again_when_apt_revision_or_the_patch_changes(self):
        build = os.path.join(self.tmp, "build")
        self.tree(rev(90), unrelated)
        self.tree(rev(91), context)
        self.tree(rev(92), unrelated)
        other_patch = os.path.join(self.tmp, "other.patch")
        with open(PATCH) as f, open(other_patch, "w") as g:
            g.write("The same changes, described.\n" + f.read())
        marker = os.path.join(build, "src", "marker")

        rc, err, fetches = self.run_script(build, rev(90))
        self.assertEqual((rc, fetches), (0, ["fetch", rev(90)]), err)
        open(marker, "w").close()
        # Nothing changed: nothing fetched, patched or said.
        self.assertEqual(self.run_script(build, rev(90)), (0, "", []))
        self.assertTrue(os.path.exists(marker))
        # A new candidate: fetched and patched again.
        rc, err, fetches = self.run_script(build, rev(92))
        self.assertEqual((rc, fetches), (0, ["fetch", rev(92)]), err)
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(self.stamp(build), f"revision {rev(92)}\npatch {self.sha()}\n")
        # Another patch: patched again from the source already there.
        open(marker, "w").close()
        rc, err, fetches = self.run_script(build, rev(92), patch=other_patch)
        self.assertEqual((rc, fetches), (0, []), err)
        self.assertFalse(os.path.exists(marker))
        self.assertEqual(self.stamp(build), f"revision {rev(92)}\npatch {self.sha(other_patch)}\n")
        # A candidate the patch does not apply to: refused, naming the one
        # it applied to last, which can be pinned while apt still has it.
        rc, err, _ = self.run_script(build, rev(91), patch=other_patch)
        self.assertNotEqual(rc, 0)
        self.assertIn(f"-DZYL_NGTCP2_REVISION={rev(92)}", err)
        # The refusal left the tree it had built, which the pin takes again.
        rc, err, fetches = self.run_script(build, rev(91), pin=rev(92), have=rev(92), patch=other_patch)
        self.assertEqual((rc, fetches), (0, []), err)
        self.assertEqual(self.stamp(build), f"revision {rev(92)}\npatch {self.sha(other_patch)}\n")
        # Patched again, its source is fetched again: the refused one is there.
        rc, err, fetches = self.run_script(build, rev(91), pin=rev(92), have=rev(92))
        self.assertEqual((rc, fetches), (0, ["fetch", rev(92)]), err)
        self.assertTrue(self.patched(build))
        rc, err, _ = self.run_script(build, rev(91), pin=rev(89), have=rev(92), patch=other_patch)
        self.assertNotEqual(rc, 0)
        self.assertIn("apt has no source of ngtcp2 " + rev(89), err)
        # apt cannot be asked: the tree it made is built, and that is said;
        # without one, the build stops and names what would mend it.
        rc, err, fetches = self.run_script(build, rev(92), fail=True)
        self.assertEqual((rc, fetches), (0, []), err)
        self.assertIn("could not ask apt for ngtcp2's source revision; building " + rev(92), err)
        self.assertEqual(self.run_script(build, rev(92), pin=rev(92), fail=True)[0], 0)
        self.assertNotEqual(self.run_script(build, rev(92), pin=rev(90), fail=True)[0], 0)
        rc, err, _ = self.run_script(build, rev(92), fail=True, patch=other_patch)
        self.assertNotEqual(rc, 0)
        rc, err, _ = self.run_script(os.path.join(self.tmp, "fresh"), rev(92), fail=True)
        self.assertNotEqual(rc, 0)
        self.assertIn("scripts/bootstrap adds the deb-src entries", err)


if __name__ == "__main__":
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    TREE, PATCH = sys.argv[1], os.path.abspath(sys.argv[2])
    del sys.argv[1:]
    Ngtcp2Source = unittest.skipUnless(os.path.isdir(TREE), "no unpacked source of ngtcp2 at " + TREE)(Ngtcp2Source)
    unittest.main(verbosity=2)

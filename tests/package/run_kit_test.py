#!/usr/bin/env python3
"""The test kit's runner: where it finds the release exe, and what an
interrupted run leaves in its report.

    run_kit_test.py [ReleaseSearch | InterruptedRun ...]

InterruptedRun drives an unzipped kit (QM_KIT_DIR) through wine, so it runs
in a private network namespace (tests/e2e/run_isolated.sh): the kit's relay
port is fixed.
"""
import hashlib
import os
import re
import shutil
import signal
import ssl
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(HERE, "..", "..", "packaging", "windows", "kit"))
import run_kit  # noqa: E402

VERSION = "1.0.0"
RELEASE = "quillmesh-client-%s-windows-x86_64" % VERSION
EXE = "quillmesh-client.exe"


class ReleaseSearch(unittest.TestCase):
    def setUp(self):
        self.top = tempfile.mkdtemp(prefix="qm-kit-layout-")
        self.addCleanup(shutil.rmtree, self.top)

    def tree(self, files):
        """A fresh folder holding `files` (a name ending in / is a folder)."""
        top = tempfile.mkdtemp(dir=self.top)
        for path in files:
            full = os.path.join(top, *path.split("/"))
            if path.endswith("/"):
                os.makedirs(full, exist_ok=True)
            else:
                os.makedirs(os.path.dirname(full), exist_ok=True)
                open(full, "w").close()
        return top

    def test_layouts(self):
        k = RELEASE + "-kit"
        d = RELEASE + "-debug"
        cases = [
            # what, files made (the kit's folder is where run_kit.py is), kit folder, exe expected
            ("Extract All of each zip: the kit's top folder nests", [
                "dl/%s/%s" % (RELEASE, EXE), "dl/%s/%s.debug" % (d, EXE), "dl/%s/%s/run_kit.py" % (k, k)],
             "dl/%s/%s" % (k, k), "dl/%s/%s" % (RELEASE, EXE)),
            ("unzipped side by side as the zips hold them", [
                "dl/%s" % EXE, "dl/%s/run_kit.py" % k], "dl/" + k, "dl/" + EXE),
            ("a release folder nested in one of its name", [
                "dl/%s/%s/%s" % (RELEASE, RELEASE, EXE), "dl/%s/%s/run_kit.py" % (k, k)],
             "dl/%s/%s" % (k, k), "dl/%s/%s/%s" % (RELEASE, RELEASE, EXE)),
            ("all in one folder", ["dl/all/%s" % EXE, "dl/all/run_kit.py"], "dl/all", "dl/all/" + EXE),
            ("the kit unzipped inside the release's folder", [
                "dl/%s/%s" % (RELEASE, EXE), "dl/%s/%s/%s/run_kit.py" % (RELEASE, k, k)],
             "dl/%s/%s/%s" % (RELEASE, k, k), "dl/%s/%s" % (RELEASE, EXE)),
            ("a second download of the zip", [
                "dl/%s (1)/%s" % (RELEASE, EXE), "dl/%s/run_kit.py" % k], "dl/" + k, "dl/%s (1)/%s" % (RELEASE, EXE)),
            ("the kit's own version before another release", [
                "dl/quillmesh-client-9.9.9-windows-x86_64/" + EXE, "dl/%s/%s" % (RELEASE, EXE),
                "dl/%s/%s/run_kit.py" % (k, k)],
             "dl/%s/%s" % (k, k), "dl/%s/%s" % (RELEASE, EXE)),
            ("the nearest folder first", [
                "dl/%s/%s" % (RELEASE, EXE), "dl/%s/%s/%s" % (k, k, EXE), "dl/%s/%s/run_kit.py" % (k, k)],
             "dl/%s/%s" % (k, k), "dl/%s/%s/%s" % (k, k, EXE)),
            ("only the debug zip and the kit", [
                "dl/%s/%s.debug" % (d, EXE), "dl/%s/%s/%s/%s" % (k, k, "tls12", "quillmesh-client-e2e.exe")],
             "dl/%s/%s" % (k, k), None),
            ("no further up than two folders", [
                "%s" % EXE, "a/b/c/run_kit.py"], "a/b/c", None),
        ]
        for what, files, kit, want in cases:
            with self.subTest(what):
                top = self.tree(files)
                exe, searched = run_kit.find_release_exe(os.path.join(top, kit), VERSION)
                self.assertEqual(exe, want and os.path.join(top, *want.split("/")), searched)

    def test_missing_names_where_it_looked(self):
        k = RELEASE + "-kit"
        top = self.tree(["dl/%s/%s/run_kit.py" % (k, k), "dl/%s/" % RELEASE])
        kit = os.path.join(top, "dl", k, k)
        folders = [kit, os.path.dirname(kit), os.path.join(top, "dl")]
        _, searched = run_kit.find_release_exe(kit, VERSION)
        # The empty release folder is looked in too.
        self.assertEqual(searched, folders + [os.path.join(top, "dl", RELEASE)])

        class Args:
            release_exe = None

        class Run:
            args = Args()
            version = VERSION

        saved = run_kit.KIT
        run_kit.KIT = kit
        try:
            with self.assertRaises(run_kit.Skipped) as raised:
                run_kit.release_exe(Run())
        finally:
            run_kit.KIT = saved
        for folder in folders:
            self.assertIn(folder, str(raised.exception))

    def test_release_exe_given(self):
        top = self.tree(["r/" + EXE])

        class Run:
            class args:
                release_exe = None

            version = VERSION

        exe = os.path.join(top, "r", EXE)
        for given in (exe, os.path.dirname(exe)):
            Run.args.release_exe = given
            self.assertEqual(run_kit.release_exe(Run()), exe)
        Run.args.release_exe = os.path.join(top, "nowhere", EXE)
        with self.assertRaises(run_kit.Failed):
            run_kit.release_exe(Run())


def row(report, name, check):
    m = re.search(r"^%s +%s +(\S+(?: run)?) " % (re.escape(name), re.escape(check)), report, re.M)
    return m and m.group(1)


@unittest.skipUnless(os.environ.get("QM_KIT_DIR"), "needs an unzipped kit in QM_KIT_DIR (package_test.sh)")
class InterruptedRun(unittest.TestCase):
    """SIGINT to the runner as a Ctrl+C would be, once its first check is in
    the report: the report keeps what was done, says it was interrupted and
    which checks did not run, and the kit's CA is taken back."""

    def test_interrupt_keeps_the_report(self):
        kit = os.environ["QM_KIT_DIR"]
        work = tempfile.mkdtemp(prefix="qm-kit-interrupt-")
        self.addCleanup(shutil.rmtree, work)
        prefix = os.path.join(work, "wine")
        env = dict(os.environ, WINEPREFIX=prefix, WINEDEBUG="-all", WINEARCH="win64",
                   WINEDLLOVERRIDES="mscoree,mshtml=")
        os.makedirs(prefix)
        subprocess.run(["wineserver", "-p"], env=env, check=True)
        self.addCleanup(subprocess.run, ["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineboot", "-i"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                       timeout=300)
        report = os.path.join(work, "report.txt")
        # The check's old name is still taken.
        checks = ["tunnel", "refused-cert", "ctrl-break", "restart"]
        with open(os.path.join(work, "run.log"), "wb") as log:
            runner = subprocess.Popen([sys.executable, os.path.join(kit, "run_kit.py"), "--launcher", "wine",
                                       "--unattended", "--only", "tunnel,refused-cert,ctrl-c,restart",
                                       "--report", report], cwd=work, env=env, stdin=subprocess.DEVNULL,
                                      stdout=log, stderr=subprocess.STDOUT)
        try:
            until = time.monotonic() + 300
            while time.monotonic() < until and runner.poll() is None:
                try:
                    with open(report, encoding="utf-8-sig") as f:
                        if row(f.read(), "release TLS", "tunnel") not in (None, "not run"):
                            break
                except FileNotFoundError:
                    pass
                time.sleep(0.1)
            runner.send_signal(signal.SIGINT)
            status = runner.wait(120)
        finally:
            if runner.poll() is None:
                runner.kill()
                runner.wait()
        with open(os.path.join(work, "run.log"), encoding="utf-8", errors="replace") as f:
            output = f.read()
        with open(report, encoding="utf-8-sig") as f:
            text = f.read()
        self.assertEqual(status, 130, output)
        self.assertFalse(os.path.exists(report + ".tmp"))
        self.assertRegex(text, r"\nInterrupted \(Ctrl\+C\) after \d+ of 8 checks")
        results = [row(text, name, check) for name in ("release TLS", "TLS 1.3 on") for check in checks]
        self.assertEqual(results[0], "pass", text)
        # Checks done, then at most the one interrupted, then the rest not run.
        done = [r for r in results if r not in ("interrupted", "not run")]
        self.assertEqual(results[:len(done)], done, text)
        rest = results[len(done):]
        if rest and rest[0] == "interrupted":
            rest = rest[1:]
        self.assertTrue(rest and set(rest) == {"not run"}, text)

        # The registry reaches the disk as the server ends.
        subprocess.run(["wineserver", "-k"], env=env, stderr=subprocess.DEVNULL)
        subprocess.run(["wineserver", "-w"], env=env, stderr=subprocess.DEVNULL)
        with open(os.path.join(kit, "certs", "ca.pem")) as f:
            thumb = hashlib.sha1(ssl.PEM_cert_to_DER_cert(f.read())).hexdigest()
        with open(os.path.join(prefix, "user.reg"), encoding="utf-8", errors="replace") as f:
            registry = f.read().upper()
        # The tunnel passing showed it was trusted during the run.
        self.assertNotIn("ROOT\\\\CERTIFICATES\\\\" + thumb.upper(), registry, "the kit's CA is still trusted")


if __name__ == "__main__":
    unittest.main()

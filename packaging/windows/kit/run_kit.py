#!/usr/bin/env python3
"""Checks a Quillmesh Windows release on this PC and writes one report.

    py run_kit.py [--unattended] [--only CHECK,...] [--report FILE]
                  [--release-exe EXE] [--token TOKEN] [--hold-seconds N]
                  [--launcher PREFIX]

(python run_kit.py with the Microsoft Store's Python, which has no py.)

Each build in the kit (the release's TLS settings, then TLS 1.3 switched on)
runs its unit tests and its test client against the kit's relay on
127.0.0.1:47443. Checks that need a person at the console (QuickEdit, closing
a window) ask before they start; --unattended skips them. The fresh-profile
check runs only when asked for by name, as a Windows user that has never
signed in. The report is rewritten as each check ends, so a run stopped
part-way leaves what it did.
--launcher runs every Windows program through a prefix (such as "wine"), so
the same checks run from Linux too. Python 3.8 or later, standard library only.
"""
import argparse
import json
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

import kit_relay

KIT = os.path.dirname(os.path.abspath(__file__))
RELAY_PORT = 47443
SHUTDOWN_LINE = "收到退出信号，正在关闭…"
STAMP = re.compile(r"^\d{4}/\d\d/\d\d \d\d:\d\d:\d\d ")
# What a process ended by closing its console, without handling it, returns.
STATUS_CONTROL_C_EXIT = 0xC000013A
STEP_S = 20
# Windows offers TLS 1.3 from this build on (Windows 11, Server 2022).
TLS13_FIRST_BUILD = 20348
CHECKS = ("unit", "tunnel", "tls-version", "refused-cert", "ctrl-break", "restart", "quickedit", "close-window",
          "fresh-profile")
# Names that --only takes for a check that was renamed.
OLD_NAMES = {"ctrl-c": "ctrl-break"}
# Checks that use the release exe, not a test build: they run once.
ONCE = ("fresh-profile",)
RELEASE_EXE = "quillmesh-client.exe"
# The folder a release zip is unzipped into; " (2)" is a browser's second
# download of the same zip. The -debug and -kit zips do not match.
RELEASE_DIR = re.compile(r"^quillmesh-client-(.+)-windows-x86_64(?: \(\d+\))?$")


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Run:
    """What every check shares: the launcher, the kit's servers, the log."""

    def __init__(self, args, work):
        self.args = args
        self.work = work
        self.prefix = shlex.split(args.launcher)
        self.log = []
        self.relay = None
        self.windows_build = 0

    def command(self, exe, args):
        return self.prefix + [exe] + list(args)

    def note(self, text):
        self.log.append(text)

    def need_person(self):
        if self.args.unattended:
            raise Skipped("--unattended")
        if os.name != "nt" or not sys.stdin.isatty():
            raise Skipped("needs a person at a Windows console")

    def guided(self, prompt):
        """Asks a person to act, and returns once they say it is done."""
        self.need_person()
        print("\n>>> " + prompt.replace("\n", "\n    "))
        try:
            input("    Press Enter here when done (Ctrl+C stops the kit). ")
        except EOFError:
            # Nobody can answer any more: stop as Ctrl+C does.
            raise KeyboardInterrupt from None


class Client:
    """The client exe with its standard error read line by line."""

    def __init__(self, run, exe, port, token="echo", console=False, err_file=None):
        self.port = port
        self.lines = []
        self.cond = threading.Condition()
        flags = 0
        if os.name == "nt":
            # Its own group, so a Ctrl+Break reaches it alone; or a console
            # of its own, for what a person does to a window.
            flags = subprocess.CREATE_NEW_CONSOLE if console else subprocess.CREATE_NEW_PROCESS_GROUP
        if console and os.name == "nt" and err_file is None:
            std = {}  # all on its own console, where a selection can hold its output
        else:
            err = open(err_file, "wb") if err_file is not None else subprocess.PIPE
            std = {"stdin": subprocess.DEVNULL, "stdout": subprocess.DEVNULL, "stderr": err}
        self.proc = subprocess.Popen(run.command(exe, ["--token", token, "--local-port", str(port)]),
                                     creationflags=flags, **std)
        if err_file is not None:
            std["stderr"].close()
        self.reader = None
        if std.get("stderr") == subprocess.PIPE:
            self.reader = threading.Thread(target=self._read, daemon=True)
            self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            line = raw.decode("utf-8", "replace").rstrip("\r\n")
            with self.cond:
                self.lines.append(STAMP.sub("", line, count=1))
                self.cond.notify_all()
        with self.cond:
            self.lines.append(None)
            self.cond.notify_all()

    def messages(self):
        with self.cond:
            return [line for line in self.lines if line is not None]

    def wait_line(self, want, timeout=STEP_S, count=1):
        """Waits until `count` lines hold `want`; false if the output ends or time runs out first."""
        until = time.monotonic() + timeout
        with self.cond:
            while True:
                if sum(1 for line in self.lines if line is not None and want in line) >= count:
                    return True
                left = until - time.monotonic()
                if left <= 0 or (self.lines and self.lines[-1] is None):
                    return False
                self.cond.wait(left)

    def started(self):
        if not self.wait_line("     端口: %d" % self.port, 60):
            raise Failed("no banner: " + self.tail())

    # What interrupt() sends, for the report.
    INTERRUPT = "Ctrl+Break" if os.name == "nt" else "SIGINT (wine: Ctrl+C)"

    def interrupt(self):
        if os.name == "nt":
            # Ctrl+C cannot be aimed at one process group; Ctrl+Break can,
            # and the client takes both as an interrupt.
            os.kill(self.proc.pid, signal.CTRL_BREAK_EVENT)
        else:
            # Wine turns SIGINT into the console's Ctrl+C event.
            self.proc.send_signal(signal.SIGINT)

    def wait(self, timeout=STEP_S):
        try:
            status = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            self.kill()
            raise Failed("still running %d s later: %s" % (timeout, self.tail()))
        if self.reader is not None:
            self.reader.join(5)
        return status

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()

    def tail(self, n=4):
        return " | ".join(self.messages()[-n:]) or "(no output)"


def wait_listening(client, timeout=60):
    """For a client whose output we cannot read: until its port takes a connection."""
    until = time.monotonic() + timeout
    while time.monotonic() < until and client.proc.poll() is None:
        try:
            socket.create_connection(("127.0.0.1", client.port), 1).close()
            return
        except OSError:
            time.sleep(0.2)
    raise Failed("the client in its own window never listened (status %s)" % client.proc.poll())


def carry(port, data, timeout=STEP_S):
    """Sends data through one tunnel and reads what comes back; the label and the bytes."""
    with socket.create_connection(("127.0.0.1", port), timeout) as s:
        s.settimeout(timeout)
        label = "%s:%d" % s.getsockname()
        writer = threading.Thread(target=s.sendall, args=(data,), daemon=True)
        writer.start()
        got = bytearray()
        while len(got) < len(data):
            chunk = s.recv(65536)
            if not chunk:
                break
            got += chunk
        writer.join(timeout)
        return label, bytes(got)


def expect_end(sock, timeout=STEP_S):
    """True once the client ends the local connection."""
    sock.settimeout(timeout)
    try:
        while sock.recv(65536):
            pass
        return True
    except socket.timeout:
        return False
    except OSError:
        return True  # a reset ends it as well


class Build:
    def __init__(self, entry):
        self.dir = os.path.join(KIT, entry["dir"])
        self.name = entry["name"]
        self.tls13 = entry["tls13"]
        self.client = os.path.join(self.dir, "quillmesh-client-e2e.exe")
        self.tests = os.path.join(self.dir, "qm_tests.exe")

    def expected_tls(self, windows_build):
        # Without the option the source's own policy offers TLS 1.3 where Windows has it.
        if self.tls13 in ("on", "absent") and windows_build >= TLS13_FIRST_BUILD:
            return "TLSv1.3"
        return "TLSv1.2"


def check_unit(run, build):
    log = os.path.join(run.work, "unit-%s.log" % os.path.basename(build.dir))
    env = dict(os.environ, QM_TLS_TEST_PORTS=run.test_ports)
    # Some tests raise Ctrl+C on their whole console: on Windows they get one
    # of their own, so the kit is not interrupted with them.
    flags = subprocess.CREATE_NEW_CONSOLE if os.name == "nt" else 0
    with open(log, "wb") as out:
        gtest = ["--gtest_color=no"] + (["--gtest_filter=" + run.args.unit_filter] if run.args.unit_filter else [])
        # Under wine the terminal on standard input is what gives the tests a console.
        stdin = subprocess.DEVNULL if os.name == "nt" else None
        proc = subprocess.Popen(run.command(build.tests, gtest), stdin=stdin, stdout=out, stderr=subprocess.STDOUT,
                                env=env, creationflags=flags, cwd=build.dir)
        until = time.monotonic() + 1200
        status = None
        try:
            # Short waits: on Windows a Ctrl+C is acted on only between them.
            while status is None and time.monotonic() < until:
                try:
                    status = proc.wait(1)
                except subprocess.TimeoutExpired:
                    pass
        finally:
            # Also when the kit is interrupted: no tests left running behind it.
            if proc.poll() is None:
                proc.kill()
                proc.wait()
    with open(log, encoding="utf-8", errors="replace") as f:
        text = f.read()
    run.note("--- %s unit tests\n%s" % (build.name, text))
    passed = re.search(r"^\[  PASSED  \] (\d+) test", text, re.M)
    failed = re.findall(r"^\[  FAILED  \] (\S+\.\S+)", text, re.M)
    if status == 0 and passed and not failed:
        return "%s tests" % passed.group(1)
    if status is None:
        raise Failed("did not end within 20 minutes")
    names = sorted(set(failed))
    shown = ", ".join(names[:4]) + (" …" if len(names) > 4 else "")
    raise Failed("status %s; failed: %s" % (status, shown or "no summary"))


def check_tunnel(run, build):
    port = free_port()
    client = Client(run, build.client, port)
    try:
        client.started()
        first = run.relay.session_count()
        sizes = (1 << 20, 300000, 1, 65537)
        results = [None] * len(sizes)

        def one(i):
            data = os.urandom(sizes[i])
            label, got = carry(port, data)
            results[i] = (label, got == data, len(got))

        threads = [threading.Thread(target=one, args=(i,)) for i in range(len(sizes))]
        for t in threads:
            t.start()
        for t in threads:
            t.join(STEP_S * 2)
        for size, result in zip(sizes, results):
            if result is None or not result[1]:
                got = "nothing" if result is None else "%d bytes, not the same" % result[2]
                raise Failed("%d bytes sent, %s back: %s" % (size, got, client.tail()))
        sessions = run.relay.sessions_since(first)
        versions = sorted(set(s.tls_version for s in sessions))
        run.tls_seen[build.dir] = versions
        return "%d tunnels at once, %s bytes each way; %s" % (len(sizes), "/".join(map(str, sizes)),
                                                               ", ".join(map(str, versions)))
    finally:
        client.kill()
        run.note("--- %s tunnel client\n%s" % (build.name, "\n".join(client.messages())))


def check_tls_version(run, build):
    seen = run.tls_seen.get(build.dir)
    if seen is None:
        raise Skipped("no tunnel ran")
    want = build.expected_tls(run.windows_build)
    why = {"on": "TLS 1.3 option on", "off": "release settings",
           "absent": "no TLS 1.3 option in this source: its policy decides"}[build.tls13]
    if seen != [want]:
        raise Failed("negotiated %s, expected %s (%s, Windows build %d)" % (", ".join(map(str, seen)), want, why,
                                                                            run.windows_build))
    return "%s (%s, Windows build %d)" % (want, why, run.windows_build)


REFUSED = (
    ("untrusted", "an unknown issuer"),
    ("otherhost", "another host's name"),
    ("expired", "an expired certificate"),
    ("cnonly", "the host in the CN alone"),
)


def check_refused_cert(run, build):
    port = free_port()
    client = Client(run, build.client, port)
    shown = []
    try:
        client.started()
        for cert, what in REFUSED:
            run.relay.use_cert(cert)
            first = run.relay.session_count()
            with socket.create_connection(("127.0.0.1", port), STEP_S) as s:
                label = "%s:%d" % s.getsockname()
                ended = expect_end(s)
            want = "隧道连接失败 [%s]: " % label
            if not ended or not client.wait_line("本地连接已关闭: " + label):
                raise Failed("%s: the local connection stayed open: %s" % (what, client.tail()))
            line = next((m for m in client.messages() if m.startswith(want)), None)
            if line is None:
                raise Failed("%s: no dial failure: %s" % (what, client.tail()))
            if any(s.target is not None for s in run.relay.sessions_since(first)):
                raise Failed("%s: the relay got an upgrade request: %s" % (what, line))
            run.note("%s: %s" % (what, line))
            shown.append(what)
        return "refused before any request: " + ", ".join(shown)
    finally:
        run.relay.use_cert("localhost")
        client.kill()
        run.note("--- %s refused certificates\n%s" % (build.name, "\n".join(client.messages())))


def interrupt_and_wait(client):
    client.interrupt()
    status = client.wait()
    if status != 0 or not client.wait_line(SHUTDOWN_LINE, 1):
        raise Failed("status %s, last lines: %s" % (status, client.tail()))


def check_ctrl_break(run, build):
    port = free_port()
    client = Client(run, build.client, port)
    try:
        client.started()
        with socket.create_connection(("127.0.0.1", port), STEP_S) as s:
            s.sendall(b"held open")
            if not client.wait_line("隧道已建立"):
                raise Failed("no tunnel: " + client.tail())
            started = time.monotonic()
            interrupt_and_wait(client)
            took = time.monotonic() - started
        return "%s: status 0 and its line in %.1f s, a tunnel open" % (Client.INTERRUPT, took)
    finally:
        client.kill()
        run.note("--- %s %s\n%s" % (build.name, Client.INTERRUPT, "\n".join(client.messages())))


def check_restart(run, build):
    """Tunnels the relay ended leave their local connections closing on the
    port; a client started right after it is interrupted must still listen there."""
    port = free_port()
    client = Client(run, build.client, port, token="close")
    again = None
    try:
        client.started()
        tunnels = 4
        for _ in range(tunnels):
            with socket.create_connection(("127.0.0.1", port), STEP_S) as s:
                s.sendall(b"closed by the relay")
                # The client ends the local side first: it is the one left closing.
                if not expect_end(s):
                    raise Failed("the relay's close did not end the tunnel: " + client.tail())
        if not client.wait_line("本地连接已关闭", count=tunnels):
            raise Failed("tunnels not closed: " + client.tail())
        interrupt_and_wait(client)
        ended = time.monotonic()
        again = Client(run, build.client, port)
        if not again.wait_line("     端口: %d" % port, 60):
            raise Failed("no banner after the restart: " + again.tail())
        took = time.monotonic() - ended
        label, got = carry(port, b"after the restart")
        if got != b"after the restart":
            raise Failed("the restarted client carried nothing: " + again.tail())
        interrupt_and_wait(again)
        return "%d tunnels ended by the relay, listening again %.1f s after %s" % (tunnels, took, Client.INTERRUPT)
    finally:
        client.kill()
        run.note("--- %s restart, first client\n%s" % (build.name, "\n".join(client.messages())))
        if again is not None:
            again.kill()
            run.note("--- %s restart, second client\n%s" % (build.name, "\n".join(again.messages())))


def traffic(port, seconds):
    """One tunnel streaming and short tunnels one after another, for `seconds`;
    how many tunnels ran and the longest any step waited."""
    until = time.monotonic() + seconds
    worst = [0.0]
    count = [0]
    errors = []
    lock = threading.Lock()

    def timed(step):
        t = time.monotonic()
        result = step()
        with lock:
            worst[0] = max(worst[0], time.monotonic() - t)
        return result

    def stream():
        try:
            with socket.create_connection(("127.0.0.1", port), STEP_S) as s:
                s.settimeout(STEP_S)
                chunk = os.urandom(16384)
                while time.monotonic() < until:
                    timed(lambda: (s.sendall(chunk), recv_exact(s, len(chunk))))
        except OSError as e:
            errors.append("stream: %s" % e)

    def short():
        while time.monotonic() < until:
            try:
                _, got = timed(lambda: carry(port, b"x" * 1024))
                if len(got) != 1024:
                    errors.append("a tunnel carried %d of 1024 bytes" % len(got))
                    return
                with lock:
                    count[0] += 1
            except OSError as e:
                errors.append("tunnel: %s" % e)
                return

    threads = [threading.Thread(target=stream)] + [threading.Thread(target=short) for _ in range(8)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(seconds + STEP_S * 2)
    return count[0], worst[0], errors


def recv_exact(sock, n):
    got = b""
    while len(got) < n:
        chunk = sock.recv(n - len(got))
        if not chunk:
            raise OSError("the tunnel ended")
        got += chunk
    return got


def check_quickedit(run, build):
    """A selection in the console pauses its output: tunnels must not wait for
    it, and closing the window then must still end the client with status 0."""
    seconds = run.args.hold_seconds
    run.guided("QuickEdit, held %d s. A client window opens next (its title ends in quillmesh-client-e2e.exe).\n"
               "In it, drag the mouse over some text so that it stays highlighted, and press no key there.\n"
               "Only the classic console pauses its output for a selection: on Windows 11, first set\n"
               "Settings > Privacy & security > For developers > Terminal to Windows Console Host." % seconds)
    port = free_port()
    client = Client(run, build.client, port, console=True)
    try:
        wait_listening(client)
        run.guided("Select text in the client window now and leave it highlighted; come back here.\n"
                   "Tunnels then run for %d s while the selection holds the window's output." % seconds)
        tunnels, worst, errors = traffic(port, seconds)
        if errors or worst > 5:
            raise Failed("%d tunnels; longest wait %.1f s; %s" % (tunnels, worst, "; ".join(errors[:3])))
        detail = "%d tunnels in %d s (about %d KiB of log lines), longest wait %.1f s" % (
            tunnels, seconds, tunnels * 200 // 1024, worst)
        run.guided("With the text still highlighted, close the client window with its X button.")
        status = client.wait(30)
        if status != 0:
            raise Failed("%s; closed during the selection: status 0x%08X" % (detail, status & 0xFFFFFFFF))
        return detail + "; closed during the selection: status 0"
    finally:
        client.kill()


def check_close_window(run, build):
    err = os.path.join(run.work, "close-window-%s.log" % os.path.basename(build.dir))
    run.guided("Closing a window. A client window opens next; it shows nothing (its output goes to a file).")
    port = free_port()
    client = Client(run, build.client, port, console=True, err_file=err)
    try:
        wait_listening(client)
        with socket.create_connection(("127.0.0.1", port), STEP_S) as s:
            s.sendall(b"open while the window closes")
            run.guided("Close that new client window with its X button.")
            status = client.wait(30)
        with open(err, encoding="utf-8", errors="replace") as f:
            lines = [STAMP.sub("", line.rstrip("\r\n"), count=1) for line in f]
        run.note("--- %s close window\n%s" % (build.name, "\n".join(lines)))
        if status == STATUS_CONTROL_C_EXIT:
            raise Failed("ended by the system (0xC000013A), not by the client")
        if status != 0 or SHUTDOWN_LINE not in lines:
            raise Failed("status %s, last lines: %s" % (status, " | ".join(lines[-3:])))
        return "status 0 and its line"
    finally:
        client.kill()


def release_search_folders(kit):
    """The kit's folder and the two above it, nearest first: the kit and the
    release unzipped into one folder, side by side, or each into a folder of
    its own as Explorer's "Extract All" does (the kit's zip has a top folder,
    so it then sits one level deeper)."""
    folders = []
    folder = os.path.abspath(kit)
    for _ in range(3):
        if folder not in folders:
            folders.append(folder)
        folder = os.path.dirname(folder)
    return folders


def find_release_exe(kit, version):
    """The release's exe near the kit and the folders searched for it. In each
    folder: the exe itself, then in a release folder (one named after the
    kit's version first), or in one of the same name inside it."""
    searched = []
    for root in release_search_folders(kit):
        try:
            names = sorted(os.listdir(root), reverse=True)
        except OSError:
            names = []
        releases = [n for n in names if RELEASE_DIR.match(n) and os.path.isdir(os.path.join(root, n))]
        releases.sort(key=lambda n: RELEASE_DIR.match(n).group(1) != version)
        places = [root]
        for name in releases:
            places += [os.path.join(root, name), os.path.join(root, name, name)]
        for place in places:
            if place == root or os.path.isdir(place):
                searched.append(place)
                exe = os.path.join(place, RELEASE_EXE)
                if os.path.isfile(exe):
                    return exe, searched
    return None, searched


def kit_command():
    """How this runner is started here: the Microsoft Store's Python has no py."""
    if os.name != "nt":
        return "python3 run_kit.py"
    return "py run_kit.py" if shutil.which("py") else "python run_kit.py"


def release_exe(run):
    """The exe for fresh-profile, or why there is none."""
    if run.args.release_exe:
        exe = run.args.release_exe
        if os.path.isdir(exe):
            exe = os.path.join(exe, RELEASE_EXE)
        if not os.path.isfile(exe):
            raise Failed("--release-exe: no file at %s" % exe)
        return exe
    exe, searched = find_release_exe(KIT, run.version)
    if exe is None:
        raise Skipped("no %s in %s, nor in a quillmesh-client-VERSION-windows-x86_64 folder there: unzip the "
                      "release beside the kit, or give --release-exe" % (RELEASE_EXE, "; ".join(searched)))
    return exe


def check_fresh_profile(run, build):
    """The release exe dials the real relay: with a fresh profile the system
    has to fetch the relay's roots inside the dial's 10 s budget."""
    if "fresh-profile" not in run.only:
        # It means something only on a profile that has never run it, so a
        # default run says how to run it and goes no further.
        raise Skipped("sign in as a Windows user that has never signed in before and run there: "
                      "%s --only fresh-profile" % kit_command())
    run.need_person()
    exe = release_exe(run)
    print("    The release exe (%s) dials the real relay over the Internet." % exe, flush=True)
    port = free_port()
    client = Client(run, exe, port, token=run.args.token)
    try:
        client.started()
        with socket.create_connection(("127.0.0.1", port), STEP_S) as s:
            label = "%s:%d" % s.getsockname()
            started = time.monotonic()
            done = client.wait_line("[%s]" % label, 15)
            took = time.monotonic() - started
        line = next((m for m in client.messages() if "[%s]" % label in m), "no tunnel line")
        run.note("--- fresh profile\n%s" % "\n".join(client.messages()))
        # A refused upgrade comes after the certificate was accepted.
        if done and ("隧道已建立" in line or line.endswith("websocket: bad handshake")):
            return "certificate accepted in %.1f s: %s" % (took, line)
        raise Failed("%.1f s: %s" % (took, line))
    finally:
        client.kill()


def windows_build(run):
    """The build number as `ver` gives it, through the launcher like everything else."""
    try:
        out = subprocess.run(run.command("cmd", ["/c", "ver"]), stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                             stdin=subprocess.DEVNULL, timeout=60).stdout.decode("ascii", "replace")
    except (OSError, subprocess.TimeoutExpired) as e:
        return "unknown (%s)" % e, 0
    m = re.search(r"(\d+)\.(\d+)\.(\d+)(?:\.(\d+))?", out)
    if not m:
        return "unknown (%r)" % out.strip(), 0
    return "Windows %s" % m.group(0), int(m.group(3))


class TestServers:
    """tls_test_server.py, which the unit tests dial; it ends with our pipe."""

    def __init__(self, run):
        ports = os.path.join(run.work, "ports")
        self.proc = subprocess.Popen([sys.executable, os.path.join(KIT, "tls_test_server.py"),
                                      os.path.join(KIT, "certs"), ports], stdin=subprocess.PIPE)
        for _ in range(300):
            if os.path.exists(ports) or self.proc.poll() is not None:
                break
            time.sleep(0.1)
        if not os.path.exists(ports):
            self.stop()
            raise SystemExit("the TLS test servers did not start")
        with open(ports) as f:
            self.ports = f.read()

    def stop(self):
        self.proc.stdin.close()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def trust(run, what):
    tool = os.path.join(KIT, "qm_kit_trust.exe")
    # A path relative to the certs folder reads the same under any launcher.
    done = subprocess.run(run.command(tool, [what, "ca.pem"]), cwd=os.path.join(KIT, "certs"),
                          stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, timeout=300)
    return done.returncode == 0, done.stdout.decode("utf-8", "replace").strip()


RUNNERS = {
    "unit": check_unit, "tunnel": check_tunnel, "tls-version": check_tls_version, "refused-cert": check_refused_cert,
    "ctrl-break": check_ctrl_break, "restart": check_restart, "quickedit": check_quickedit,
    "close-window": check_close_window, "fresh-profile": check_fresh_profile,
}


def table(rows):
    widths = [max(len(r[i]) for r in rows) for i in range(3)]
    return "\n".join("  ".join(r[i].ljust(widths[i]) for i in range(3)) + "  " + r[3] for r in rows)


class Report:
    """The one file to send back, rewritten whole as each check ends."""

    HEADINGS = ("build", "check", "result", "detail")

    def __init__(self, path, head, plan, log):
        self.path = path
        self.head = head
        self.plan = plan  # (name, check) in the order they run
        self.log = log
        self.rows = []

    def add(self, name, check, result, detail):
        self.rows.append((name, check, result, detail))

    def table(self):
        rest = [(name, check, "not run", "") for name, check in self.plan[len(self.rows):]]
        return table([self.HEADINGS] + self.rows + rest)

    def state(self, stopped):
        done = sum(1 for r in self.rows if r[2] != "interrupted")
        if stopped:
            return "%s after %d of %d checks; those marked \"not run\" did not run." % (stopped, done,
                                                                                          len(self.plan))
        if done < len(self.plan):
            return "Still running when this was written: %d of %d checks done." % (done, len(self.plan))
        return "Complete: %d of %d checks ran." % (done, len(self.plan))

    def text(self, stopped=None):
        return "%s\n%s\n\n%s\n\n%s\n" % (self.head, self.state(stopped), self.table(), "\n\n".join(self.log))

    def write(self, stopped=None):
        """Through a file beside it, so that an interrupt never leaves half a report."""
        temporary = self.path + ".tmp"
        try:
            with open(temporary, "w", encoding="utf-8-sig", newline="\r\n" if os.name == "nt" else "\n") as f:
                f.write(self.text(stopped))
            for attempt in range(10):
                try:
                    os.replace(temporary, self.path)
                    return
                except PermissionError:
                    # A virus scanner may hold the report for a moment.
                    if attempt == 9:
                        raise
                    time.sleep(0.2)
        except BaseException:
            try:
                os.remove(temporary)
            except OSError:
                pass
            raise


def main(argv=None):
    parser = argparse.ArgumentParser(description="Checks a Quillmesh Windows release on this PC.")
    parser.add_argument("--unattended", action="store_true", help="skip the checks that need a person")
    parser.add_argument("--only", default="", help="comma-separated checks: " + ",".join(CHECKS))
    parser.add_argument("--report", default="quillmesh-kit-report.txt", help="the file to send back")
    parser.add_argument("--release-exe", help="the release's quillmesh-client.exe (for fresh-profile)")
    parser.add_argument("--token", default="kit-check", help="a token for the real relay (fresh-profile)")
    parser.add_argument("--hold-seconds", type=int, default=60, help="how long QuickEdit holds its selection")
    parser.add_argument("--unit-filter", help="only the unit tests that match (a GoogleTest filter)")
    parser.add_argument("--launcher", default="", help="a prefix for every Windows program, such as wine")
    args = parser.parse_args(argv)
    only = [OLD_NAMES.get(c, c) for c in args.only.split(",") if c]
    unknown = [c for c in only if c not in CHECKS]
    if unknown:
        parser.error("unknown check: " + ", ".join(unknown))
    for stream in (sys.stdout, sys.stderr):
        stream.reconfigure(errors="replace")

    with open(os.path.join(KIT, "kit.json"), encoding="utf-8") as f:
        kit = json.load(f)
    builds = [Build(entry) for entry in kit["builds"]]
    run = Run(args, tempfile.mkdtemp(prefix="qm-kit-"))
    run.tls_seen = {}
    run.only = only
    run.version = kit["version"]
    system, run.windows_build = windows_build(run)
    head = "Quillmesh test kit %s (%s) on %s, Python %s" % (kit["version"], kit["commit"], system,
                                                         sys.version.split()[0])
    print(head)
    wanted = [c for c in CHECKS if (not only or c in only)]
    plan = [(build, check) for build in builds for check in wanted if check not in ONCE or build is builds[0]]
    builds_text = "\n".join("%s: %s, TLS 1.3 option %s" % (b.name, os.path.basename(b.dir), b.tls13) for b in builds)
    report = Report(os.path.abspath(args.report), head + "\n" + builds_text,
                    [("release exe" if c in ONCE else b.name, c) for b, c in plan], run.log)
    # A report that cannot be written is known before anything runs.
    try:
        report.write()
    except OSError as e:
        shutil.rmtree(run.work, ignore_errors=True)
        raise SystemExit("cannot write the report %s: %s" % (report.path, e))

    def save(stopped=None):
        try:
            report.write(stopped)
            return True
        except OSError as e:
            print("  could not write the report %s: %s" % (report.path, e), flush=True)
            return False

    failed = False
    stopped = None
    servers = None
    trusted = False
    try:
        needs_servers = any(c not in ONCE for c in wanted)
        if needs_servers:
            # A port in use is known before Windows asks anything.
            try:
                run.relay = kit_relay.Relay(os.path.join(KIT, "certs"), RELAY_PORT)
            except OSError as e:
                raise SystemExit("the relay cannot listen on 127.0.0.1:%d: %s" % (RELAY_PORT, e))
            print("The kit trusts its test CA for this user now; Windows asks you to confirm (choose Yes).")
            trusted, why = trust(run, "add")
            if not trusted:
                raise SystemExit("could not trust the kit's test CA: " + why)
            servers = TestServers(run)
            run.test_ports = servers.ports
        for (build, check), (name, _) in zip(plan, report.plan):
            print("%s: %s …" % (name, check), flush=True)
            started = time.monotonic()
            try:
                result, detail = "pass", RUNNERS[check](run, build)
            except Skipped as e:
                result, detail = "skipped", str(e)
            except Failed as e:
                result, detail, failed = "FAIL", str(e), True
            except KeyboardInterrupt:
                report.add(name, check, "interrupted", "Ctrl+C after %.0f s" % (time.monotonic() - started))
                raise
            except Exception as e:  # a fault of the kit is a failed check, not a lost report
                result, detail, failed = "FAIL", "the kit failed: %r" % e, True
            report.add(name, check, result, "%s (%.0f s)" % (detail, time.monotonic() - started))
            print("  %s: %s" % (result, detail), flush=True)
            save()
    except KeyboardInterrupt:
        stopped = "Interrupted (Ctrl+C)"
        print("\nInterrupted: the checks not yet done do not run.", flush=True)
        # Before the clean-up, which a second Ctrl+C may cut short.
        save(stopped)
    except SystemExit as e:
        save("Stopped (%s)" % e)
        raise
    finally:
        if run.relay is not None:
            run.relay.stop()
        if servers is not None:
            servers.stop()
        if trusted:
            print("The kit removes its test CA again; Windows asks you to confirm (choose Yes).")
            removed, why = trust(run, "remove")
            if not removed:
                print("could not remove the kit's test CA: " + why)
        shutil.rmtree(run.work, ignore_errors=True)

    saved = save(stopped)
    print("\n" + report.head + "\n" + report.state(stopped) + "\n\n" + report.table())
    if not saved:
        return 1
    print("\nSend back this one file: %s" % report.path)
    if stopped:
        return 130
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())

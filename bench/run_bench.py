#!/usr/bin/env python3
"""The process benchmarks: the built Release client between qm-loadgen (the
local application) and dev-relay (the relay) in front of a qm-loadgen backend,
side by side with a TLS-only floor (socat TCP to OpenSSL in front of a qm-loadgen
TLS backend). Prints one table. Usage: run_bench.py BUILD_DIR"""
import os, queue, re, resource, shutil, signal, socket, statistics, subprocess, sys, tempfile, threading, time

BUILD = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else "build-bench")
BYTES = int(os.environ.get("QM_BENCH_BYTES", str(2 << 30)))
RUNS = int(os.environ.get("QM_BENCH_RUNS", "5"))
# Each tunnel holds two descriptors in the client and two in the relay; where the
# hard limit is 20,000 and cannot be raised, 9,900 is the most that fits.
ONLY = [x for x in os.environ.get("QM_BENCH_ONLY", "").split(",") if x]
HOLD_BATCH = 500
PARALLEL = int(os.environ.get("QM_BENCH_PARALLEL", "4"))
SEQUENTIAL = int(os.environ.get("QM_BENCH_SEQUENTIAL", "100"))
TUNNEL_COUNTS = [int(x) for x in os.environ.get("QM_BENCH_TUNNELS", "1,100,1000,10000").split(",")]
RELAY_PORT = 28443  # compiled into the benchmark client
CIPHER = "TLS_AES_128_GCM_SHA256"
TICK = os.sysconf("SC_CLK_TCK")
GIB = 1 << 30

LOADGEN = os.path.join(BUILD, "qm-loadgen")
PROBE = os.path.join(BUILD, "qm-cipher-probe")
BARE = os.path.join(BUILD, "qm-bare-client")
RELAY = os.path.join(BUILD, "dev-relay")
# Another build of the client (an earlier commit's, say) in place of BUILD's.
CLIENT = os.environ.get("QM_BENCH_CLIENT") or os.path.join(BUILD, "quillmesh-client")
# A build to measure beside the client against the limit, in the same turns: before and after in one session.
BEFORE = os.environ.get("QM_BENCH_BEFORE")
# The cores the caller allows: the unpinned processes run on all of them, and a
# pinned one on the first of them, so the caller's own pinning holds.
ALLOWED = sorted(os.sched_getaffinity(0))
PIN = ["taskset", "-c", str(ALLOWED[0])]
# Where the limit part runs its programs. Unpinned, both clients' costs move
# with where the scheduler puts them beside the relay and the sender, by more
# than the difference being measured; pinned, each has cores of its own.
LAYOUT = os.environ.get("QM_BENCH_LAYOUT", "pinned")
LAYOUTS = ("pinned", "unpinned")
PINNED_CORES = 5  # the clients 2, the relay 2, the sender 1
PARTS = ("bulk", "parallel", "latency", "busy", "setup", "memory", "cipher", "limit", "limit-up", "limit-down",
         "limit-setup")
WORK = tempfile.mkdtemp(prefix="qm-bench-")
CERTS = os.path.join(WORK, "certs")
procs = []
spawned = []  # every child, so that none outlives an interrupted run
next_port = [28500]  # below the ephemeral range, which outgoing connections draw from


def port():
    """The next port nothing holds, TIME_WAIT leftovers of an earlier run included."""
    while True:
        next_port[0] += 1
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", next_port[0]))
                return next_port[0]
            except OSError:
                continue


def more_files():
    """Room for 10,000 tunnels (two descriptors each in the client): past the hard limit where allowed."""
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, 65536), max(hard, 65536)))
    except (ValueError, OSError):
        resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


class Proc:
    """A child whose output lines are collected as they come."""

    def __init__(self, args, pin=False, env=None, stderr_file=None, cores=None):
        args = pinned(args, pin, cores)
        self.err_path = stderr_file
        err = open(stderr_file, "w") if stderr_file else subprocess.DEVNULL
        self.p = popen(args, stdout=subprocess.PIPE, stderr=err, stdin=subprocess.PIPE,
                       env=env, preexec_fn=more_files, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._pump, daemon=True).start()
        procs.append(self)

    def _pump(self):
        for line in self.p.stdout:
            self.lines.put(line.strip())

    def line(self, timeout=120):
        return self.lines.get(timeout=timeout)

    def err_text(self):
        with open(self.err_path) as f:
            return f.read()

    def wait_err(self, text, count=1, timeout=120):
        end = time.time() + timeout
        while time.time() < end:
            found = [l for l in self.err_text().splitlines(True) if text in l]
            if len(found) >= count:
                return found[count - 1]
            time.sleep(0.05)
        raise RuntimeError("timed out waiting for %r in %s" % (text, self.err_path))

    def cpu(self):
        """(user, system) seconds of the process so far."""
        pid = self.p.pid
        # Through taskset the process keeps its pid (taskset execs the program).
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) / TICK, int(fields[12]) / TICK

    def rss_kib(self):
        with open("/proc/%d/status" % self.p.pid) as f:
            return int(re.search(r"VmRSS:\s+(\d+)", f.read()).group(1))

    def stop(self):
        if self.p.poll() is None:
            self.p.terminate()
            try:
                self.p.wait(10)
            except subprocess.TimeoutExpired:
                self.p.kill()
                self.p.wait()


def pinned(args, pin=False, cores=None):
    """args run on the first allowed core (pin), on the cores given, or where the scheduler likes."""
    if cores:
        return ["taskset", "-c", ",".join(map(str, cores))] + args
    return PIN + args if pin else args


def limit_layout():
    """The cores of the limit part's programs by role, or None where they run unpinned."""
    if LAYOUT == "unpinned" or len(ALLOWED) < PINNED_CORES:
        return None
    return {"client": ALLOWED[0:2], "relay": ALLOWED[2:4], "sender": ALLOWED[4:5]}


def layout_text(layout):
    if layout:
        return "pinned: both clients on cores %s, the relay on %s, the sender on %s" % tuple(
            ",".join(map(str, layout[k])) for k in ("client", "relay", "sender"))
    why = "QM_BENCH_LAYOUT=unpinned" if LAYOUT == "unpinned" else \
        "fewer than %d cores allowed, so the figures move with the scheduler" % PINNED_CORES
    return "unpinned (%s)" % why


def popen(args, **kwargs):
    p = subprocess.Popen(args, **kwargs)
    spawned.append(p)
    return p


def run_timed(args, pin=False, cores=None):
    """Runs a program to its end; its stdout and (user, system) CPU seconds."""
    args = pinned(args, pin, cores)
    p = popen(args, stdout=subprocess.PIPE, text=True, preexec_fn=more_files)
    out = p.stdout.read()
    _, status, usage = os.wait4(p.pid, 0)
    p.returncode = os.waitstatus_to_exitcode(status)  # reaped here: the clean-up must not signal its pid
    if p.returncode != 0:
        raise RuntimeError("%s failed: %s" % (args, out))
    return out.strip(), (usage.ru_utime, usage.ru_stime)


def backend(mode, tls=False, pin=False, extra=(), cores=None):
    p = port()
    args = [LOADGEN, "serve", mode, str(p)] + list(extra) + (["--tls", CERTS] if tls else [])
    proc = Proc(args, pin=pin, cores=cores)
    assert proc.line() == "listening"
    return proc, p


def relay(target_port, pin=False, mode="echo", source_bytes=BYTES, cores=None):
    """dev-relay joined to the backend at target_port, or on its own in mode (echo, sink, source) when that is None."""
    to = ["--target", "127.0.0.1:%d" % target_port] if target_port is not None else \
        ["--source", str(source_bytes)] if mode == "source" else ["--" + mode]
    proc = Proc([RELAY, "--certs", CERTS, "--port", str(RELAY_PORT), "--ciphersuites", CIPHER, "--verbose"] + to,
                pin=pin, cores=cores, stderr_file=os.path.join(WORK, "relay-%s.log" % (target_port or mode)))
    proc.wait_err("listening on")
    return proc


def client(pin=False, binary=None, cores=None):
    p = port()
    env = dict(os.environ, SSL_CERT_FILE=os.path.join(CERTS, "ca.pem"))
    proc = Proc([binary or CLIENT, "--token", "bench", "--local-port", str(p)], pin=pin, cores=cores, env=env,
                stderr_file=os.path.join(WORK, "client-%d.log" % p))
    proc.wait_err("端口: %d\n" % p)
    return proc, p


def bare_client(cores=None):
    """The limit: qm-bare-client, the least a tunnel client must do, on a port of its own."""
    p = port()
    proc = Proc([BARE, str(p), str(RELAY_PORT), os.path.join(CERTS, "ca.pem")], cores=cores)
    assert proc.line() == "listening"
    return proc, p


def spread(values, prec=2):
    """The median with the smallest and largest of the runs."""
    f = "%." + str(prec) + "f"
    return (f + " [" + f + "-" + f + "]") % (statistics.median(values), min(values), max(values))


def limit(parts=("up", "down", "setup")):
    """The client against the limit (qm-bare-client), both running beside each
    other on one relay and measured in turns, so that each pair of runs sees the
    same machine: CPU s/GiB each way, set-up CPU per tunnel, and the time from a
    local connect to the first echoed byte (parts picks which of the three).
    With QM_BENCH_BEFORE, that build takes its turn too. Each figure is a list
    over the runs, by name. The programs run in limit_layout()."""
    layout = limit_layout() or {}
    mine, relays, sender = layout.get("client"), layout.get("relay"), layout.get("sender")

    def started():
        out = [("ours", client(cores=mine))]
        if BEFORE:
            out.append(("before", client(binary=BEFORE, cores=mine)))
        return out + [("limit", bare_client(cores=mine))]

    def turns(run, procs_):
        # Which goes first rotates, so that none always follows another.
        k = run % len(procs_)
        return procs_[k:] + procs_[:k]

    out = {}
    for direction in [d for d in ("up", "down") if d in parts]:
        rl = relay(None, mode="sink" if direction == "up" else "source", cores=relays)
        procs_ = started()
        rows = {name: [] for name, _ in procs_}
        drained = 0
        for run in range(RUNS):
            for name, (proc, lport) in turns(run, procs_):
                c0 = proc.cpu()
                run_timed([LOADGEN, "send" if direction == "up" else "recv", str(lport), str(BYTES)], cores=sender)
                if direction == "up":
                    drained += 1
                    rl.wait_err(" drained ", count=drained)
                time.sleep(0.2)
                rows[name].append(tuple(x * GIB / BYTES for x in delta(c0, proc.cpu())))
        out[direction] = rows
        for _, (proc, _) in procs_:
            proc.stop()
        rl.stop()
    if "setup" not in parts:
        return out
    be, bport = backend("echo", cores=relays)
    rl = relay(bport, cores=relays)
    procs_ = started()
    for _, (proc, lport) in procs_:
        run_timed([LOADGEN, "first", str(lport), "1"], cores=sender)  # the one-off costs of the first tunnel
    rows = {(name, what): [] for name, _ in procs_ for what in ("cpu1", "first1", "cpu50", "first50", "max50")}
    for run in range(RUNS):
        for name, (proc, lport) in turns(run, procs_):
            c0 = proc.cpu()
            firsts = [float(run_timed([LOADGEN, "first", str(lport), "1"], cores=sender)[0].split()[0])
                      for _ in range(SEQUENTIAL)]
            time.sleep(0.2)
            rows[(name, "cpu1")].append(sum(delta(c0, proc.cpu())) / SEQUENTIAL * 1000)
            rows[(name, "first1")].append(statistics.median(firsts))
            c0 = proc.cpu()
            med, worst = map(float, run_timed([LOADGEN, "first", str(lport), "50"], cores=sender)[0].split())
            time.sleep(0.3)
            rows[(name, "cpu50")].append(sum(delta(c0, proc.cpu())) / 50 * 1000)
            rows[(name, "first50")].append(med)
            rows[(name, "max50")].append(worst)
    for _, (proc, _) in procs_:
        proc.stop()
    for p in (rl, be):
        p.stop()
    out["setup"] = rows
    return out


def print_limit(lim):
    before = bool(BEFORE)
    cols = ["ours"] + (["before"] if before else []) + ["limit", "ours / limit"] + (["ours / before"] if before else [])
    fmt = "%-50s" + " %21s" * len(cols)
    print(fmt % tuple(["against the limit (qm-bare-client), paired runs"] + cols))
    print("-" * (50 + 22 * len(cols)))
    ratio = lambda a, b: [x / y if y else float("inf") for x, y in zip(a, b)]

    def line(name, get, prec):
        o, l = get("ours"), get("limit")
        cells = [spread(o, prec)] + ([spread(get("before"), prec)] if before else []) + [spread(l, prec)]
        cells.append(spread(ratio(o, l)))
        if before:
            cells.append(spread(ratio(o, get("before"))))
        print(fmt % tuple([name] + cells))

    for d, word in (("up", "upstream"), ("down", "downstream")):
        if d in lim:
            line("%s client CPU s/GiB (user+sys)" % word, lambda n: [sum(r) for r in lim[d][n]], 3)
            line("  of which user", lambda n: [r[0] for r in lim[d][n]], 3)
    r = lim.get("setup", {})
    for what, name, prec in (("cpu1", "set-up CPU ms per tunnel, one at a time", 3),
                             ("first1", "connect to first echoed byte ms, one at a time", 3),
                             ("cpu50", "set-up CPU ms per tunnel, 50 at once", 3),
                             ("first50", "connect to first echoed byte ms, 50 at once", 2),
                             ("max50", "  the slowest of the 50, ms", 2)):
        if r:
            line(name, lambda n: r[(n, what)], prec)
    print("(medians of %d paired runs, [smallest-largest]; one at a time: %d tunnels a run)" % (RUNS, SEQUENTIAL))
    print("(layout: %s)" % layout_text(limit_layout()))


def socat_floor(tls_port, pin=False):
    """One socat per connection (no fork), so that its CPU is its own rusage."""
    p = port()
    args = ["socat", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % p,
            "OPENSSL:localhost:%d,cafile=%s" % (tls_port, os.path.join(CERTS, "ca.pem"))]
    if pin:
        args = PIN + args
    s = popen(args, preexec_fn=more_files)
    deadline = time.time() + 10
    while time.time() < deadline:
        with open("/proc/net/tcp") as f:
            if (":%04X 00000000:0000 0A" % p) in f.read():
                break
        time.sleep(0.02)
    return s, p


def socat_usage(s):
    _, status, usage = os.wait4(s.pid, 0)
    s.returncode = os.waitstatus_to_exitcode(status)
    return usage.ru_utime, usage.ru_stime


def delta(a, b):
    return (b[0] - a[0], b[1] - a[1])


def cipher_cost():
    """Seconds of one core per GiB for AES-128-GCM, as openssl speed measures it."""
    out = subprocess.run(["openssl", "speed", "-evp", "aes-128-gcm", "-seconds", "2", "-bytes", "16384"],
                         capture_output=True, text=True).stdout
    line = [l for l in out.splitlines() if l.lower().startswith("aes-128-gcm")][-1]
    kbytes = float(line.split()[-1].rstrip("k"))
    return GIB / (kbytes * 1000), kbytes * 1000 / 1e6


def cipher_in_loop():
    """The cipher sealed on one thread, alone and inside the least socket work
    a client must do per 64 KiB (qm-cipher-probe): user s/GiB, medians of RUNS."""
    rows = []
    for _ in range(RUNS):
        out, _ = run_timed([PROBE, str(BYTES)])
        f = out.split()
        rows.append(tuple(float(f[i]) for i in (1, 3, 5, 7)))
    return dict(zip(("alone", "per_message", "per_record", "syscall_ns"), (statistics.median(c) for c in zip(*rows))))


def bulk():
    results = {}
    busiest = {}
    # Tunnel: the application sends and the relay drains, or the relay sends
    # and the application drains; the same hops as the floor's below.
    for direction in ("up", "down"):
        rl = relay(None, mode="sink" if direction == "up" else "source")
        cl, lport = client()
        rows = []
        for run in range(RUNS):
            c0, r0 = cl.cpu(), rl.cpu()
            if direction == "up":
                out, gen = run_timed([LOADGEN, "send", str(lport), str(BYTES)])
                drained = rl.wait_err(" drained ", count=run + 1)
                secs = float(drained.split()[-2])
            else:
                out, gen = run_timed([LOADGEN, "recv", str(lport), str(BYTES)])
                secs = float(out.split()[0])
            time.sleep(0.2)
            c = delta(c0, cl.cpu())
            rows.append((BYTES / secs / 1e6, sum(c) * GIB / BYTES, c[0] * GIB / BYTES))
            loads = {"client": sum(c), "dev-relay": sum(delta(r0, rl.cpu())), "qm-loadgen": sum(gen)}
            busiest[direction] = max(loads, key=loads.get)
        tls = re.search(r"open \((\S+) (\S+)\)", rl.err_text())
        results["tls"] = tls.groups() if tls else ("?", "?")
        results[direction] = [statistics.median(col) for col in zip(*rows)]
        for p in (cl, rl):
            p.stop()
        # The floor, the same way.
        if direction == "up":
            be, bport = backend("sink", tls=True)
        else:
            be, bport = backend("source", tls=True, extra=["--bytes", str(BYTES)])
        rows = []
        for _ in range(RUNS):
            s, sport = socat_floor(bport)
            if direction == "up":
                run_timed([LOADGEN, "send", str(sport), str(BYTES)])
                tls_line = be.line()
                secs = float(be.line().split()[2])
                results["floor_tls"] = tls_line.split()[1:]
            else:
                out, _ = run_timed([LOADGEN, "recv", str(sport), str(BYTES)])
                secs = float(out.split()[0])
            u = socat_usage(s)
            rows.append((BYTES / secs / 1e6, sum(u) * GIB / BYTES, u[0] * GIB / BYTES))
        results["floor_" + direction] = [statistics.median(col) for col in zip(*rows)]
        be.stop()
    return results, busiest


def parallel():
    """PARALLEL tunnels at once, BYTES in all, with the client allowed one core
    (so one event loop, as a single-threaded client) and then every core."""
    n, per = PARALLEL, BYTES // PARALLEL
    results = {}
    for direction in ("up", "down"):
        for cores in ("one", "all"):
            rl = relay(None, mode="sink" if direction == "up" else "source", source_bytes=per)
            cl, lport = client(pin=cores == "one")
            rows = []
            for run in range(RUNS):
                c0 = cl.cpu()
                t0 = time.time()
                gens = [popen([LOADGEN, "send" if direction == "up" else "recv", str(lport), str(per)],
                              stdout=subprocess.DEVNULL, preexec_fn=more_files) for _ in range(n)]
                for g in gens:
                    if g.wait() != 0:
                        raise RuntimeError("qm-loadgen failed")
                if direction == "up":
                    rl.wait_err(" drained ", count=(run + 1) * n)
                secs = time.time() - t0
                time.sleep(0.2)
                c = delta(c0, cl.cpu())
                rows.append((per * n / secs / 1e6, sum(c) * GIB / (per * n), sum(c) / secs))
            results[(direction, cores)] = [statistics.median(col) for col in zip(*rows)]
            for p in (cl, rl):
                p.stop()
    return results


def latency_beside_bulk():
    """64-byte round trips on one tunnel while another streams both ways
    through the echoing relay, the client allowed one core (one loop, which
    both tunnels share) and then every core. Median and p99 in us, and the
    stream's MB/s."""
    out = {}
    for cores in ("one", "all"):
        rl = relay(None)
        cl, lport = client(pin=cores == "one")
        rows = []
        for _ in range(3):
            st = popen([LOADGEN, "stream", str(lport), "10"], stdout=subprocess.PIPE, text=True)
            time.sleep(1)
            rtt_out, _ = run_timed([LOADGEN, "rtt", str(lport), "2000"])
            rows.append(list(map(float, rtt_out.split())) + [float(st.communicate()[0])])
        out[cores] = [statistics.median(col) for col in zip(*rows)]
        for p in (cl, rl):
            p.stop()
    return out


def latency():
    # The same hops on both paths: loadgen, then the client (or socat), then a
    # TLS peer that echoes (the relay itself, or the TLS echo). Each process's
    # CPU per round trip shows where the difference between the paths lies.
    trips = 3 * 10000
    rl = relay(None, pin=True)
    cl, lport = client(pin=True)
    c0, r0 = cl.cpu(), rl.cpu()
    tunnel, gen = [], 0.0
    for _ in range(3):
        out, used = run_timed([LOADGEN, "rtt", str(lport), "10000"], pin=True)
        tunnel.append(list(map(float, out.split())))
        gen += sum(used)
    cpu = {"tunnel": [("client", sum(delta(c0, cl.cpu()))), ("dev-relay", sum(delta(r0, rl.cpu()))),
                      ("qm-loadgen", gen)]}
    for p in (cl, rl):
        p.stop()
    be, bport = backend("echo", tls=True, pin=True)
    e0 = be.cpu()
    floor, gen, relayed = [], 0.0, 0.0
    for _ in range(3):
        s, sport = socat_floor(bport, pin=True)
        out, used = run_timed([LOADGEN, "rtt", str(sport), "10000"], pin=True)
        floor.append(list(map(float, out.split())))
        gen += sum(used)
        relayed += sum(socat_usage(s))
    time.sleep(0.2)  # the echo's thread for the last connection ends
    cpu["floor"] = [("socat", relayed), ("TLS echo", sum(delta(e0, be.cpu()))), ("qm-loadgen", gen)]
    be.stop()
    cpu = {path: [(name, secs * 1e6 / trips) for name, secs in rows] for path, rows in cpu.items()}
    med = lambda rows, i: statistics.median(r[i] for r in rows)
    return (med(tunnel, 0), med(tunnel, 1)), (med(floor, 0), med(floor, 1)), cpu


def setup_rate():
    be, bport = backend("echo")
    rl = relay(bport)
    cl, lport = client()
    rows = []
    for _ in range(RUNS):
        c0 = cl.cpu()
        out, _ = run_timed([LOADGEN, "setup", str(lport), "50"])
        time.sleep(0.3)
        rows.append((50 / float(out), sum(delta(c0, cl.cpu())) / 50 * 1000))
    for p in (cl, rl, be):
        p.stop()
    return [statistics.median(col) for col in zip(*rows)]


def memory():
    be, bport = backend("echo")
    rl = relay(bport)
    out = {}
    # Each tunnel holds two descriptors in the client; a hard limit that cannot
    # be raised (no CAP_SYS_RESOURCE) caps the largest count.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    try:
        resource.setrlimit(resource.RLIMIT_NOFILE, (max(hard, 65536), max(hard, 65536)))
        fits = 1 << 30
    except (ValueError, OSError):
        fits = (hard - 64) // 2
    cases = [(min(n, fits), 0) for n in TUNNEL_COUNTS] + [(1000, 65536)]
    for n, exchange in cases:
        cl, lport = client()
        base = cl.rss_kib()
        # In batches, each established before the next: all at once, the
        # single-threaded relay's accept queue overflows and dials time out.
        holds = []
        for start in range(0, n, HOLD_BATCH):
            count = min(HOLD_BATCH, n - start)
            h = Proc([LOADGEN, "hold", str(lport), str(count), "--exchange", str(exchange)])
            assert h.line(timeout=600) == "holding %d" % count
            cl.wait_err("隧道已建立", count=start + count, timeout=600)
            holds.append(h)
        time.sleep(1)
        out[(n, exchange)] = (cl.rss_kib() - base) / n
        for h in holds:
            h.p.stdin.close()
            h.p.wait()
        cl.stop()
    for p in (rl, be):
        p.stop()
    return out


def main():
    unknown = [x for x in ONLY if x not in PARTS]
    if unknown:
        sys.exit("run_bench.py: QM_BENCH_ONLY names no part %s; the parts: %s" % (",".join(unknown), ",".join(PARTS)))
    if LAYOUT not in LAYOUTS:
        sys.exit("run_bench.py: QM_BENCH_LAYOUT is %s; it may be %s" % (LAYOUT, " or ".join(LAYOUTS)))
    if ONLY:
        return main_only()
    make_certs()
    cores = len(ALLOWED)
    cost, speed_mbs = cipher_cost()
    probe = cipher_in_loop()
    print("running: %d runs of %d MiB each way, on %d cores ..." % (RUNS, BYTES >> 20, cores), file=sys.stderr)
    b, busiest = bulk()
    par = parallel()
    rtt, rtt_floor, rtt_cpu = latency()
    busy_rtt = latency_beside_bulk()
    rate, setup_ms = setup_rate()
    mem = memory()
    lim = limit()

    print()
    print("cores allowed: %d   tunnel TLS: %s %s   floor TLS: %s   %d MiB per run, medians of %d runs" % (
        cores, b["tls"][0], b["tls"][1], " ".join(b.get("floor_tls", ["?"])), BYTES >> 20, RUNS))
    print("openssl speed -evp aes-128-gcm (16 KiB blocks, one core): %.0f MB/s = %.3f s/GiB" % (speed_mbs, cost))
    print("the same cipher sealed in 16 KiB records on one thread (qm-cipher-probe), user s/GiB: alone %.3f;"
          " with one 64 KiB recv and one send per message %.3f; with one send per record %.3f;"
          " user time of one system call %.0f ns" % (probe["alone"], probe["per_message"], probe["per_record"],
                                                     probe["syscall_ns"]))
    print()
    fmt = "%-44s %12s %12s %8s   %s"
    print(fmt % ("measure", "tunnel", "floor", "ratio", "target"))
    print("-" * 100)

    def row(name, value, floor, target, prec=2):
        ratio = "%.2f" % (value / floor) if floor else ""
        print(fmt % (name, ("%." + str(prec) + "f") % value, ("%." + str(prec) + "f") % floor if floor else "-", ratio, target))

    for d, word in (("up", "upstream"), ("down", "downstream")):
        t, f = b[d], b["floor_" + d]
        row("%s throughput MB/s" % word, t[0], f[0], ">= 1.30x floor", 0)
        row("%s client CPU s/GiB (user+sys)" % word, t[1], f[1], "<= 0.60x floor (socat)", 3)
        row("%s client user CPU s/GiB" % word, t[2], cost, "<= 1.30x cipher (floor column)", 3)
        row("  the same against the cipher in a socket loop", t[2], probe["per_message"], "", 3)
        row("  the same against socat's user CPU", t[2], f[2], "", 3)
        print(fmt % ("%s busiest process" % word, busiest[d], "", "", ""))
    for d, word in (("up", "upstream"), ("down", "downstream")):
        one, every = par[(d, "one")], par[(d, "all")]
        row("%d tunnels %s MB/s, all cores vs one" % (PARALLEL, word), every[0], one[0], "", 0)
        row("%d tunnels %s client CPU s/GiB" % (PARALLEL, word), every[1], one[1], "", 3)
        row("%d tunnels %s client cores busy" % (PARALLEL, word), every[2], one[2], "", 2)
    row("64-byte round trip median us (pinned)", rtt[0], rtt_floor[0], "<= floor + 10 us")
    row("64-byte round trip p99 us (pinned)", rtt[1], rtt_floor[1], "")
    for path in ("tunnel", "floor"):
        print(fmt % ("  CPU us per round trip, %s path" % path, "", "", "",
                     ", ".join("%s %.1f" % (name, us) for name, us in rtt_cpu[path])))
    one, every = busy_rtt["one"], busy_rtt["all"]
    row("round trip beside a busy tunnel, median us", every[0], one[0], "all cores vs one", 1)
    row("round trip beside a busy tunnel, p99 us", every[1], one[1], "", 1)
    row("the busy tunnel's MB/s each way meanwhile", every[2], one[2], "", 0)
    row("tunnel set-up, 50 at once, per second", rate, 0, "", 0)
    row("client CPU per tunnel set-up ms", setup_ms, 0, "", 3)
    for (n, exchange), kib in mem.items():
        name = "resident KiB per idle tunnel, %d tunnels" % n if not exchange else \
            "resident KiB per tunnel, %d after 64 KiB each way" % n
        row(name, kib, 0, "<= 48" if not exchange else "<= 224", 1)
    print("(the growth of the client's resident memory from before the first tunnel, divided by the tunnels;"
          " at 1 tunnel it holds the one-off cost of the first connection: TLS context and trusted roots)")
    print()
    print_limit(lim)


def make_certs():
    os.makedirs(CERTS)
    run_timed([RELAY, "--make-certs", CERTS])


def figures(name, result):
    """One part's figures as (what, value, unit) rows."""
    direction = {"up": "upstream", "down": "downstream"}
    loop = {"one": "client on one core", "all": "client on every allowed core"}
    rows = []
    if name == "bulk":
        res, busiest = result
        rows.append(("bulk: tunnel TLS", " ".join(res["tls"]), ""))
        rows.append(("bulk: floor TLS", " ".join(res.get("floor_tls", ["?"])), ""))
        for d, word in direction.items():
            t, f = res[d], res["floor_" + d]
            rows += [("bulk %s: tunnel throughput" % word, "%.0f" % t[0], "MB/s"),
                     ("bulk %s: floor (socat) throughput" % word, "%.0f" % f[0], "MB/s"),
                     ("bulk %s: client CPU (user+sys)" % word, "%.3f" % t[1], "s/GiB"),
                     ("bulk %s: socat CPU (user+sys)" % word, "%.3f" % f[1], "s/GiB"),
                     ("bulk %s: client user CPU" % word, "%.3f" % t[2], "s/GiB"),
                     ("bulk %s: socat user CPU" % word, "%.3f" % f[2], "s/GiB"),
                     ("bulk %s: busiest process" % word, busiest[d], "")]
    elif name == "parallel":
        for (d, cores), r in result.items():
            what = "parallel %s, %d tunnels, %s" % (direction[d], PARALLEL, loop[cores])
            rows += [(what + ": throughput", "%.0f" % r[0], "MB/s"),
                     (what + ": client CPU (user+sys)", "%.3f" % r[1], "s/GiB"),
                     (what + ": client cores busy", "%.2f" % r[2], "cores (CPU s per wall s)")]
    elif name == "latency":
        rtt, rtt_floor, cpu = result
        for path, (med, p99) in (("tunnel", rtt), ("floor", rtt_floor)):
            rows += [("latency, 64-byte round trip, %s path, pinned: median" % path, "%.2f" % med, "us"),
                     ("latency, 64-byte round trip, %s path, pinned: p99" % path, "%.2f" % p99, "us")]
        for path, procs_ in cpu.items():
            rows += [("latency, CPU per round trip, %s path: %s" % (path, who), "%.1f" % us, "us")
                     for who, us in procs_]
    elif name == "busy":
        for cores, r in result.items():
            what = "busy, round trip beside a streaming tunnel, %s" % loop[cores]
            rows += [(what + ": median", "%.1f" % r[0], "us"),
                     (what + ": p99", "%.1f" % r[1], "us"),
                     (what + ": the stream each way", "%.0f" % r[2], "MB/s")]
    elif name == "setup":
        rate, ms = result
        rows += [("setup, 50 tunnels at once: tunnels set up", "%.0f" % rate, "per second"),
                 ("setup, 50 tunnels at once: client CPU per tunnel", "%.3f" % ms, "ms")]
    elif name == "memory":
        for (n, exchange), kib in result.items():
            what = "memory, resident per idle tunnel, %d tunnels" % n if not exchange else \
                "memory, resident per tunnel, %d tunnels after %d KiB each way" % (n, exchange >> 10)
            rows.append((what, "%.1f" % kib, "KiB"))
    elif name == "cipher":
        rows += [("cipher sealed on one thread, alone: user CPU", "%.3f" % result["alone"], "s/GiB"),
                 ("cipher, one 64 KiB recv and one send per message: user CPU", "%.3f" % result["per_message"],
                  "s/GiB"),
                 ("cipher, one send per record: user CPU", "%.3f" % result["per_record"], "s/GiB"),
                 ("cipher, user time of one system call", "%.0f" % result["syscall_ns"], "ns")]
    return rows


def main_only():
    """QM_BENCH_ONLY=memory,latency,cipher,...: just those figures, one a line, for a quick look while tuning."""
    make_certs()
    print("figures are medians of runs: %d; MiB a bulk run: %d; cores allowed: %s" % (
        RUNS, BYTES >> 20, ",".join(map(str, ALLOWED))))
    if any(name.startswith("limit") for name in ONLY):
        print("limit part: %s" % layout_text(limit_layout()))
        sys.stdout.flush()
    for name in ONLY:
        if name == "limit":
            print_limit(limit())
            continue
        if name.startswith("limit-"):  # limit-down, limit-up, limit-setup: one part of it
            print_limit(limit(parts=(name[len("limit-"):],)))
            continue
        result = {"bulk": bulk, "parallel": parallel, "latency": latency, "busy": latency_beside_bulk,
                  "setup": setup_rate, "memory": memory, "cipher": cipher_in_loop}[name]()
        for what, value, unit in figures(name, result):
            print("%-66s %10s %s" % (what, value, unit))
        sys.stdout.flush()


def interrupted(signum, _frame):
    raise SystemExit(128 + signum)


if __name__ == "__main__":
    # Ctrl+C, a hang-up or a kill ends the run through the clean-up below, as an error does.
    for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
        signal.signal(sig, interrupted)
    try:
        main()
    finally:
        for sig in (signal.SIGINT, signal.SIGTERM, signal.SIGHUP):
            signal.signal(sig, signal.SIG_IGN)
        for p in procs:
            p.stop()
        for p in spawned:
            if p.poll() is None:
                p.kill()
                p.wait()
        shutil.rmtree(WORK, ignore_errors=True)

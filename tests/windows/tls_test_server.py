#!/usr/bin/env python3
"""TLS servers on 127.0.0.1 for the Windows TLS tests run under wine.

Usage: tls_test_server.py CERT_DIR PORT_FILE

Opens one listener per behaviour on an ephemeral port, writes
"name=port,name=port,..." to PORT_FILE once all listen, and serves until its
standard input closes (the test script holds it open) or ten minutes pass.

CERT_DIR holds NAME.pem and NAME.key for localhost, otherhost, expired,
untrusted and cnonly (see run-wine-tests.sh).
"""
import os
import socket
import ssl
import struct
import sys
import threading
import warnings

MAX_LIFETIME_S = 600


def context(cert_dir, name, old_tls=False, tls12_only=False):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(os.path.join(cert_dir, name + ".pem"), os.path.join(cert_dir, name + ".key"))
    if old_tls:
        # TLS 1.1 needs security level 0 in OpenSSL 3; that it is deprecated is the point.
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            ctx.minimum_version = ssl.TLSVersion.TLSv1
            ctx.maximum_version = ssl.TLSVersion.TLSv1_1
    else:
        ctx.minimum_version = ssl.TLSVersion.TLSv1_2
    if tls12_only:
        ctx.maximum_version = ssl.TLSVersion.TLSv1_2

    def remember_sni(sslsock, server_name, _ctx):
        sslsock.qm_sni = server_name

    ctx.sni_callback = remember_sni
    return ctx


def serve_echo(conn):
    while True:
        data = conn.recv(65536)
        if not data:
            return
        conn.sendall(data)


def serve_info(conn):
    """Tells what the handshake carried, then sends the close alert."""
    sni = getattr(conn, "qm_sni", None)
    conn.sendall(f"sni={sni} version={conn.version()} alpn={conn.selected_alpn_protocol()}".encode())
    conn.settimeout(5)
    try:
        conn.unwrap()
    except (OSError, ssl.SSLError):
        pass


def serve_resume(conn):
    """Tells whether the handshake resumed a session, then sends the close alert."""
    conn.sendall(f"resumed={conn.session_reused}".encode())
    conn.settimeout(5)
    try:
        conn.unwrap()
    except (OSError, ssl.SSLError):
        pass


def serve_drop(conn):
    """Sends a byte, then ends TCP without a close alert."""
    conn.sendall(b"x")


def reset(sock):
    """Closes with an RST instead of a FIN."""
    sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))


def serve_hold(conn):
    """Completes the handshake and then only waits for the client to go."""
    try:
        while conn.recv(65536):
            pass
    except (OSError, ssl.SSLError):
        pass


def serve_stall(conn):
    """Completes the handshake and then never reads: the client's writes stall."""
    threading.Event().wait(60)


class GoodbyeProbe:
    """Connections alternate: the first is read to its end, the next is told
    how that one ended: "clean" after a close alert, else "ragged"."""

    def __init__(self):
        self.verdict = None

    def __call__(self, conn):
        if self.verdict is None:
            try:
                while conn.recv(65536):
                    pass
                self.verdict = b"clean"
            except (OSError, ssl.SSLError):
                self.verdict = b"ragged"
        else:
            conn.sendall(self.verdict)
            self.verdict = None


def listen():
    sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    sock.bind(("127.0.0.1", 0))
    sock.listen(16)
    return sock


def run_tls(sock, ctx, handler, sequential):
    def handle(raw):
        with raw:
            raw.settimeout(30)
            try:
                conn = ctx.wrap_socket(raw, server_side=True, suppress_ragged_eofs=False)
            except (OSError, ssl.SSLError):
                return  # the client refused us, as some tests want
            try:
                handler(conn)
            except (OSError, ssl.SSLError):
                pass
            finally:
                conn.close()

    while True:
        raw, _ = sock.accept()
        if sequential:
            handle(raw)
        else:
            threading.Thread(target=handle, args=(raw,), daemon=True).start()


def run_silent(sock):
    """Accepts TCP and never says a word."""
    held = []
    while True:
        raw, _ = sock.accept()
        held.append(raw)


def run_reset(sock):
    """Accepts TCP and resets it once the client has sent a byte."""
    while True:
        raw, _ = sock.accept()
        with raw:
            raw.settimeout(30)
            try:
                raw.recv(1)
                reset(raw)
            except OSError:
                pass


def main():
    cert_dir, port_file = sys.argv[1], sys.argv[2]
    servers = {
        "echo": (context(cert_dir, "localhost"), serve_echo, False),
        "info": (context(cert_dir, "localhost"), serve_info, False),
        "drop": (context(cert_dir, "localhost"), serve_drop, False),
        # TLS 1.2, which wine's Schannel speaks and whose sessions the server keeps.
        "resume": (context(cert_dir, "localhost", tls12_only=True), serve_resume, True),
        "goodbye": (context(cert_dir, "localhost"), GoodbyeProbe(), True),
        "otherhost": (context(cert_dir, "otherhost"), serve_hold, False),
        "expired": (context(cert_dir, "expired"), serve_hold, False),
        "untrusted": (context(cert_dir, "untrusted"), serve_hold, False),
        "cnonly": (context(cert_dir, "cnonly"), serve_hold, False),
        "stall": (context(cert_dir, "localhost"), serve_stall, False),
        "tls11": (context(cert_dir, "localhost", old_tls=True), serve_hold, False),
    }
    ports = []
    for name, (ctx, handler, sequential) in servers.items():
        sock = listen()
        ports.append(f"{name}={sock.getsockname()[1]}")
        threading.Thread(target=run_tls, args=(sock, ctx, handler, sequential), daemon=True).start()
    for name, run in (("silent", run_silent), ("reset", run_reset)):
        sock = listen()
        ports.append(f"{name}={sock.getsockname()[1]}")
        threading.Thread(target=run, args=(sock,), daemon=True).start()

    with open(port_file + ".tmp", "w") as f:
        f.write(",".join(ports))
    os.rename(port_file + ".tmp", port_file)

    # Ends with the script that started it, or on its own.
    stdin_closed = threading.Event()
    threading.Thread(target=lambda: (sys.stdin.read(), stdin_closed.set()), daemon=True).start()
    stdin_closed.wait(MAX_LIFETIME_S)


if __name__ == "__main__":
    main()

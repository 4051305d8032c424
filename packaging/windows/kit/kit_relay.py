"""The relay side of the kit: a TLS WebSocket server on 127.0.0.1, Python's
standard library only, so it runs wherever the runner runs.

The token in the query picks what a tunnel gets:
  echo        every message comes back as one binary message;
  close       the first message comes back, then a close frame with 1000.
The certificate it presents is switched with `use_cert` (the name of a
NAME.pem / NAME.key pair in the kit's certs folder), so one listener serves
the refused-certificate checks as well.
"""
import base64
import hashlib
import os
import socket
import ssl
import struct
import threading
import time
import urllib.parse

ACCEPT_GUID = b"258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
MAX_HEAD = 8192
MAX_MESSAGE = 16 << 20


class Session:
    """What one connection did, for the checks to look at."""

    def __init__(self):
        self.tls_version = None
        self.tls_error = None
        self.target = None
        self.bytes_in = 0
        self.bytes_out = 0
        self.ended = threading.Event()


class _Peer:
    """Exact reads over a TLS socket."""

    def __init__(self, conn):
        self.conn = conn
        self.buf = b""

    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.conn.recv(max(65536, n - len(self.buf)))
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_head(self):
        while b"\r\n\r\n" not in self.buf:
            if len(self.buf) > MAX_HEAD:
                raise ValueError("request head too long")
            chunk = self.conn.recv(4096)
            if not chunk:
                raise EOFError
            self.buf += chunk
        head, self.buf = self.buf.split(b"\r\n\r\n", 1)
        return head.decode("latin-1")

    def read_frame(self):
        b0, b1 = self.read_exact(2)
        length = b1 & 0x7F
        if length == 126:
            (length,) = struct.unpack("!H", self.read_exact(2))
        elif length == 127:
            (length,) = struct.unpack("!Q", self.read_exact(8))
        if length > MAX_MESSAGE:
            raise ValueError("frame too long")
        # Client frames are always masked; an unmasked one is a client fault.
        if not b1 & 0x80:
            raise ValueError("unmasked client frame")
        mask = self.read_exact(4)
        data = self.read_exact(length)
        # One big-integer XOR: a byte loop in Python would cap a tunnel at a few MiB/s.
        key = (mask * (length // 4 + 1))[:length]
        payload = (int.from_bytes(data, "big") ^ int.from_bytes(key, "big")).to_bytes(length, "big")
        return b0 & 0x80, b0 & 0x0F, payload


def frame(opcode, payload):
    n = len(payload)
    if n < 126:
        head = struct.pack("!BB", 0x80 | opcode, n)
    elif n < 65536:
        head = struct.pack("!BBH", 0x80 | opcode, 126, n)
    else:
        head = struct.pack("!BBQ", 0x80 | opcode, 127, n)
    return head + payload


def accept_value(key):
    return base64.b64encode(hashlib.sha1(key.encode("ascii") + ACCEPT_GUID).digest()).decode("ascii")


class Relay:
    def __init__(self, cert_dir, port, tls13=True):
        self.cert_dir = cert_dir
        self.tls13 = tls13
        self.sessions = []
        self.lock = threading.Lock()
        self.contexts = {}
        self.cert = "localhost"
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        # Windows' SO_REUSEADDR would let another program take the port too.
        if os.name != "nt":
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(64)
        self.sock.settimeout(0.2)
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._accept_loop, daemon=True)
        self.thread.start()

    def use_cert(self, name):
        with self.lock:
            self.cert = name

    def _context(self):
        with self.lock:
            name = self.cert
            ctx = self.contexts.get(name)
            if ctx is None:
                ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                ctx.load_cert_chain(os.path.join(self.cert_dir, name + ".pem"),
                                    os.path.join(self.cert_dir, name + ".key"))
                ctx.minimum_version = ssl.TLSVersion.TLSv1_2
                if not self.tls13:
                    ctx.maximum_version = ssl.TLSVersion.TLSv1_2
                self.contexts[name] = ctx
            return ctx

    def sessions_since(self, start):
        with self.lock:
            return list(self.sessions[start:])

    def session_count(self):
        with self.lock:
            return len(self.sessions)

    def stop(self):
        self.stopping.set()
        self.thread.join(5)
        self.sock.close()

    def _accept_loop(self):
        while not self.stopping.is_set():
            try:
                raw, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                if self.stopping.is_set():
                    return
                time.sleep(0.05)
                continue
            session = Session()
            with self.lock:
                self.sessions.append(session)
            threading.Thread(target=self._serve, args=(raw, session), daemon=True).start()

    def _serve(self, raw, session):
        try:
            raw.settimeout(60)
            try:
                conn = self._context().wrap_socket(raw, server_side=True)
            except (OSError, ssl.SSLError) as e:
                session.tls_error = str(e)
                return
            session.tls_version = conn.version()
            # A tunnel may sit quiet while the checks wait for a person.
            conn.settimeout(None)
            try:
                self._tunnel(_Peer(conn), session)
            except (OSError, EOFError, ValueError, ssl.SSLError):
                pass
            finally:
                conn.close()
        finally:
            raw.close()
            session.ended.set()

    def _tunnel(self, peer, session):
        head = peer.read_head()
        lines = head.split("\r\n")
        parts = lines[0].split(" ")
        session.target = parts[1] if len(parts) == 3 else lines[0]
        headers = {}
        for line in lines[1:]:
            name, _, value = line.partition(":")
            headers[name.strip().lower()] = value.strip()
        url = urllib.parse.urlsplit(session.target)
        key = headers.get("sec-websocket-key")
        if parts[0] != "GET" or url.path != "/qm/ws/tunnel" or not key:
            peer.conn.sendall(b"HTTP/1.1 400 Bad Request\r\nContent-Length: 0\r\n\r\n")
            return
        token = urllib.parse.parse_qs(url.query).get("token", [""])[0]
        peer.conn.sendall(("HTTP/1.1 101 Switching Protocols\r\nUpgrade: websocket\r\nConnection: Upgrade\r\n"
                           "Sec-WebSocket-Accept: " + accept_value(key) + "\r\n\r\n").encode("ascii"))
        message = b""
        while True:
            fin, opcode, payload = peer.read_frame()
            if opcode == 8:
                peer.conn.sendall(frame(8, payload[:2]))
                return
            if opcode == 9:
                peer.conn.sendall(frame(10, payload))
                continue
            if opcode == 10:
                continue
            message += payload
            session.bytes_in += len(payload)
            if not fin:
                continue
            peer.conn.sendall(frame(2, message))
            session.bytes_out += len(message)
            message = b""
            if token == "close":
                peer.conn.sendall(frame(8, struct.pack("!H", 1000)))
                # The client answers and then ends the connection.
                while peer.read_frame()[1] != 8:
                    pass
                return

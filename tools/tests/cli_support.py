"""Helpers for the command-line tests: running the tool, a `vncdrive serve` child, a silent
RFB peer for time-outs, and a PNG reader."""

import json
import os
import queue
import signal
import socket
import struct
import subprocess
import threading
import time
import zlib

TOOL = os.environ.get("VNCDRIVE_TOOL", "vncdrive")
RUN_TIMEOUT_S = 60


def clean_env(**extra):
    env = {k: v for k, v in os.environ.items() if k != "VNC_PASSWORD"}
    env.update(extra)
    return env


def run_tool(*args, env=None, timeout=RUN_TIMEOUT_S, cwd=None, stdin=None):
    """Runs the tool without a terminal (so it never prompts), with stdin (bytes) as its standard
    input if given, and returns the finished process with stdout as bytes and stderr as text."""
    proc = subprocess.run(
        [TOOL, *args],
        input=stdin,
        stdin=subprocess.DEVNULL if stdin is None else None,
        capture_output=True,
        env=clean_env() if env is None else env,
        cwd=cwd,
        timeout=timeout,
        start_new_session=True,
    )
    proc.stderr = proc.stderr.decode("utf-8", "replace")
    return proc


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class ServeProcess:
    """A `vncdrive serve --events` child, bounded by --duration and stopped by its PID."""

    def __init__(self, *args, duration_s=240, env=None):
        self.proc = subprocess.Popen(
            [TOOL, "serve", "--events", "--duration", str(duration_s), *args],
            stdin=subprocess.DEVNULL,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
            env=clean_env() if env is None else env,
            start_new_session=True,
        )
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()
        first = self._next_line(10)
        if first is None:
            self.stop()
            raise RuntimeError("serve printed no port: " + self.proc.stderr.read().decode())
        self.port = int(first)
        self.pending = []

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.decode().strip())
        self.lines.put(None)

    def _next_line(self, timeout_s):
        try:
            return self.lines.get(timeout=timeout_s)
        except queue.Empty:
            return None

    def take_events(self, count, timeout_s=10):
        """Waits until at least count events arrived since the last call and returns them all."""
        deadline = time.monotonic() + timeout_s
        while len(self.pending) < count:
            left = deadline - time.monotonic()
            line = self._next_line(max(left, 0)) if left > 0 else None
            if line is None:
                break
            self.pending.extend(json.loads(line))
        events, self.pending = self.pending, []
        return events

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        return self.proc.returncode

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stop()
        self.proc.stdout.close()
        self.proc.stderr.close()


class SilentPeer:
    """A loopback peer that either never speaks (greet=False: the TCP connection is accepted by
    the kernel and nothing follows) or completes the RFB 3.8 handshake for a 64x64 screen and then
    sends nothing at all; it reads and drops what the client sends and closes once the client has
    closed its side, as a server does, so that the tool's disconnect does not wait out its bound
    for a server that never closes. Stops when leaving the with block."""

    def __init__(self, greet):
        self.greet = greet
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.conns = []
        self.thread = threading.Thread(target=self._serve, daemon=True)
        if greet:
            self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            self.conns.append(conn)
            try:
                conn.settimeout(5)
                conn.sendall(b"RFB 003.008\n")
                conn.recv(12)
                conn.sendall(bytes([1, 1]))  # one security type: None
                conn.recv(1)
                conn.sendall(struct.pack(">I", 0))
                conn.recv(1)  # ClientInit
                pixel_format = bytes([32, 24, 0, 1]) + struct.pack(">HHHBBB", 255, 255, 255,
                                                                   16, 8, 0) + bytes(3)
                name = b"silent"
                conn.sendall(struct.pack(">HH", 64, 64) + pixel_format +
                             struct.pack(">I", len(name)) + name)
                conn.settimeout(0.2)
                while not self.stopping.is_set():
                    try:
                        if not conn.recv(4096):
                            break
                    except socket.timeout:
                        continue
                conn.close()
            except OSError:
                pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.sock.close()
        if self.greet:
            self.thread.join(5)
        for c in self.conns:
            c.close()


def read_png(data):
    """Decodes an 8-bit RGB PNG (any row filters); returns (width, height, pixel) where pixel(x, y)
    gives (r, g, b)."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        crc = struct.unpack(">I", data[pos + 8 + length:pos + 12 + length])[0]
        assert zlib.crc32(kind + body) == crc, "bad CRC in " + kind.decode()
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        elif kind == b"IEND":
            break
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert (depth, colour, interlace) == (8, 2, 0), "expected 8-bit RGB, not interlaced"
    raw = zlib.decompress(idat)
    stride, bpp = width * 3, 3
    rows, prev = [], bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for i in range(stride):
            a = line[i - bpp] if i >= bpp else 0
            b = prev[i]
            c = prev[i - bpp] if i >= bpp else 0
            if kind == 1:
                line[i] = (line[i] + a) & 0xFF
            elif kind == 2:
                line[i] = (line[i] + b) & 0xFF
            elif kind == 3:
                line[i] = (line[i] + (a + b) // 2) & 0xFF
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                pred = a if pa <= pb and pa <= pc else (b if pb <= pc else c)
                line[i] = (line[i] + pred) & 0xFF
        rows.append(bytes(line))
        prev = line

    def pixel(x, y):
        return tuple(rows[y][x * 3:x * 3 + 3])

    return width, height, pixel


def expected_test_screen(x, y):
    """The colour the test server's default update gives the screen point (x, y)."""
    if x < 32 and y < 32:
        return (8 * y, 8 * x, 255)
    if 44 <= x < 68 and 44 <= y < 68:
        return (255, 0, 0)
    if 40 <= x < 72 and 40 <= y < 72:
        return (0, 255, 0)
    return (0, 0, 0)


def write_png(path, width, height, pixel):
    """Writes an 8-bit RGB PNG whose pixel(x, y) gives (r, g, b)."""
    raw = b"".join(b"\0" + b"".join(bytes(pixel(x, y)) for x in range(width))
                   for y in range(height))

    def chunk(kind, body):
        return (struct.pack(">I", len(body)) + kind + body +
                struct.pack(">I", zlib.crc32(kind + body)))

    with open(path, "wb") as f:
        f.write(b"\x89PNG\r\n\x1a\n" +
                chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
                chunk(b"IDAT", zlib.compress(raw)) + chunk(b"IEND", b""))


class OfferPeer:
    """A loopback RFB 3.8 peer that offers the given security types, then waits for the client's
    choice and closes; with vencrypt (a list of sub-types), a choice of VeNCrypt (19) gets the
    version 0.2 and that list before the close. Stops when leaving the with block."""

    def __init__(self, types, vencrypt=None):
        self.types = bytes(types)
        self.vencrypt = vencrypt
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(4)
        self.sock.settimeout(0.2)
        self.port = self.sock.getsockname()[1]
        self.stopping = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        while not self.stopping.is_set():
            try:
                conn, _ = self.sock.accept()
            except socket.timeout:
                continue
            except OSError:
                return
            with conn:
                try:
                    conn.settimeout(5)
                    conn.sendall(b"RFB 003.008\n")
                    conn.recv(12)
                    conn.sendall(bytes([len(self.types)]) + self.types)
                    if conn.recv(1) == b"\x13" and self.vencrypt is not None:
                        conn.sendall(b"\x00\x02")
                        conn.recv(2)
                        conn.sendall(bytes([0, len(self.vencrypt)]) +
                                     b"".join(struct.pack(">I", t) for t in self.vencrypt))
                        conn.recv(4)
                except OSError:
                    pass

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.stopping.set()
        self.sock.close()
        self.thread.join(5)

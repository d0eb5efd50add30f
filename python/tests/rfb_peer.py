"""The server's side of an RFB 3.8 handshake with security None, for the tests' scripted peers,
and the loopback listener and polling wait they share."""

import socket
import struct
import threading
import time

PIXEL_FORMAT = bytes([32, 24, 0, 1]) + struct.pack(">HHHBBB", 255, 255, 255, 16, 8, 0) + bytes(3)


def read_exact(conn, n):
    """n bytes from the client; EOFError when it closes first."""
    data = b""
    while len(data) < n:
        piece = conn.recv(n - len(data))
        if not piece:
            raise EOFError("client closed after %d of %d bytes" % (len(data), n))
        data += piece
    return data


def serve_handshake(conn, width, height, name):
    """Greets, offers None, reads the client's answers and sends ServerInit (name: bytes)."""
    conn.sendall(b"RFB 003.008\n")
    read_exact(conn, 12)
    conn.sendall(bytes([1, 1]))
    read_exact(conn, 1)
    conn.sendall(bytes(4))
    read_exact(conn, 1)
    conn.sendall(struct.pack(">HH", width, height) + PIXEL_FORMAT + struct.pack(">I", len(name)) +
                 name)


class LoopbackPeer:
    """A server on a free loopback port; its thread runs the subclass's _serve once started."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.conn = None
        self.thread = threading.Thread(target=self._serve, daemon=True)

    def accept(self, width, height, name, timeout=10):
        """Takes the one client and completes its handshake; both waits end after timeout s."""
        self.sock.settimeout(timeout)
        self.conn, _ = self.sock.accept()
        self.conn.settimeout(timeout)
        serve_handshake(self.conn, width, height, name)
        return self.conn

    def close(self):
        if self.conn:
            self.conn.close()
        self.sock.close()
        self.thread.join(10)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def wait(pred, timeout=5.0):
    """True once pred() holds, False if it still does not after timeout s."""
    end = time.monotonic() + timeout
    while not pred():
        if time.monotonic() > end:
            return False
        time.sleep(0.01)
    return True

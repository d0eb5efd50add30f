"""The binding's clipboard over the Extended Clipboard, against a small scripted server, and its
Latin-1 fallback against the library's test server."""

import struct
import threading
import time
import unittest
import zlib

import vncdrive
from rfb_peer import LoopbackPeer, serve_handshake

TEXT = "\u20acuro \u65e5\u672c \u2713"  # €uro 日本 ✓
CAPS, REQUEST, PEEK, NOTIFY, PROVIDE = 1 << 24, 1 << 25, 1 << 26, 1 << 27, 1 << 28


def ext_cut(flags, rest=b""):
    return struct.pack(">BxxxiI", 3, -(4 + len(rest)), flags) + rest


def provide(wire):
    return ext_cut(PROVIDE | 1, zlib.compress(struct.pack(">I", len(wire)) + wire))


class ClipboardPeer(LoopbackPeer):
    """RFB 3.8 without security; sends caps and a provide, answers a peek with a notify and a
    request with a provide of ANSWER, and keeps the client's extended messages."""

    ANSWER = "answer \u2713\r\nline".encode() + b"\0"

    def __init__(self):
        self.messages = []  # (flags, payload after the flags word)
        self.lock = threading.Lock()
        super().__init__()
        self.thread.start()

    def _read(self, n):
        data = b""
        while len(data) < n:
            piece = self.conn.recv(n - len(data))
            if not piece:
                raise EOFError
            data += piece
        return data

    def _serve(self):
        self.sock.settimeout(10)
        try:
            self.conn, _ = self.sock.accept()
            self.conn.settimeout(10)
            serve_handshake(self.conn, 8, 8, b"clip")
            self.conn.sendall(ext_cut(CAPS | REQUEST | PEEK | NOTIFY | PROVIDE | 1,
                                      struct.pack(">I", 1 << 20)))
            self.conn.sendall(provide(TEXT.encode() + b"\0"))
            while True:
                kind = self._read(1)[0]
                if kind == 0:
                    self._read(19)
                elif kind == 2:
                    count = struct.unpack(">xH", self._read(3))[0]
                    self._read(4 * count)
                elif kind == 3:
                    self._read(9)
                    self.conn.sendall(struct.pack(">BxH", 0, 0))  # an empty update
                elif kind == 6:
                    length = struct.unpack(">xxxi", self._read(7))[0]
                    body = self._read(abs(length))
                    if length < 0:
                        flags = struct.unpack(">I", body[:4])[0]
                        with self.lock:
                            self.messages.append((flags, body[4:]))
                        if flags & CAPS:
                            pass
                        elif flags & PEEK:
                            self.conn.sendall(ext_cut(NOTIFY | 1))
                        elif flags & REQUEST:
                            self.conn.sendall(provide(self.ANSWER))
                else:
                    self._read({4: 7, 5: 5}[kind])
        except (OSError, EOFError, KeyError):
            pass

    def wait_messages(self, n, timeout=5.0):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                if len(self.messages) >= n:
                    return list(self.messages)
            time.sleep(0.005)
        with self.lock:
            return list(self.messages)

    def close(self):
        if getattr(self, "conn", None):
            self.conn.close()
        self.sock.close()
        self.thread.join(10)


class ExtendedClipboard(unittest.TestCase):
    def setUp(self):
        self.peer = ClipboardPeer()
        self.client = vncdrive.Client()
        self.client.features = vncdrive.FEATURE_EXTENDED_CLIPBOARD
        self.client.connect("127.0.0.1", self.peer.port)

    def tearDown(self):
        self.client.close()
        self.peer.close()

    def test_utf8_both_ways_and_the_request(self):
        deadline = time.monotonic() + 5
        while self.client.clipboard() != TEXT and time.monotonic() < deadline:
            time.sleep(0.005)
        self.assertEqual(self.client.clipboard(), TEXT)
        self.assertEqual(self.client.clipboard_bytes(), b"?uro ?? ?")
        self.assertEqual(self.client.server_features, vncdrive.FEATURE_EXTENDED_CLIPBOARD)
        self.assertEqual(self.client.send_clipboard(TEXT + "\n"), 0)
        msgs = self.peer.wait_messages(3)  # the caps, a notify and a provide
        self.assertEqual([f for f, _ in msgs[1:3]], [NOTIFY | 1, PROVIDE | 1])
        wire = (TEXT + "\r\n").encode() + b"\0"
        # A stream of its own, flushed rather than finished.
        self.assertEqual(zlib.decompressobj().decompress(msgs[2][1]),
                         struct.pack(">I", len(wire)) + wire)
        serial = self.client.clipboard_serial
        self.assertTrue(self.client.request_clipboard(timeout=5))
        self.assertNotEqual(self.client.clipboard_serial, serial)
        self.assertEqual(self.client.clipboard(), "answer \u2713\nline")


class Latin1Fallback(unittest.TestCase):
    def test_a_server_without_the_extension(self):
        with vncdrive.TestServer() as server, vncdrive.Client() as client:
            client.features = vncdrive.FEATURE_EXTENDED_CLIPBOARD
            client.connect("127.0.0.1", server.port)
            self.assertFalse(client.request_clipboard(timeout=5))
            with self.assertRaisesRegex(ValueError, r"U\+20AC .* outside Latin-1"):
                client.send_clipboard("5 \u20ac")
            self.assertEqual(client.send_clipboard("5 \u20ac \u2713", lossy=True), 2)
            for _ in range(500):  # the server sends its text after its second update
                if client.clipboard():
                    break
                client.wait_for_change(timeout=0.01)
            self.assertEqual(client.clipboard(), "TarnwickMockCutText")
            self.assertGreater(client.clipboard_serial, 0)


if __name__ == "__main__":
    unittest.main()

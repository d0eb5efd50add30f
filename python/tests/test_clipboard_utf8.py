"""The binding's clipboard over the Extended Clipboard, against a small scripted server, and its
Latin-1 fallback against the library's test server."""

import struct
import threading
import unittest
import zlib

import vncdrive
from rfb_peer import LoopbackPeer, read_exact, wait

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

    def _serve(self):
        try:
            conn = self.accept(8, 8, b"clip")
            conn.sendall(ext_cut(CAPS | REQUEST | PEEK | NOTIFY | PROVIDE | 1,
                                 struct.pack(">I", 1 << 20)))
            conn.sendall(provide(TEXT.encode() + b"\0"))
            while True:
                kind = read_exact(conn, 1)[0]
                if kind == 0:
                    read_exact(conn, 19)
                elif kind == 2:
                    count = struct.unpack(">xH", read_exact(conn, 3))[0]
                    read_exact(conn, 4 * count)
                elif kind == 3:
                    read_exact(conn, 9)
                    conn.sendall(struct.pack(">BxH", 0, 0))  # an empty update
                elif kind == 6:
                    length = struct.unpack(">xxxi", read_exact(conn, 7))[0]
                    body = read_exact(conn, abs(length))
                    if length < 0:
                        flags = struct.unpack(">I", body[:4])[0]
                        with self.lock:
                            self.messages.append((flags, body[4:]))
                        if flags & CAPS:
                            pass
                        elif flags & PEEK:
                            conn.sendall(ext_cut(NOTIFY | 1))
                        elif flags & REQUEST:
                            conn.sendall(provide(self.ANSWER))
                else:
                    read_exact(conn, {4: 7, 5: 5}[kind])
        except (OSError, EOFError, KeyError):
            pass

    def snapshot(self):
        with self.lock:
            return list(self.messages)

    def wait_messages(self, n, timeout=5.0):
        wait(lambda: len(self.snapshot()) >= n, timeout)
        return self.snapshot()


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
        wait(lambda: self.client.clipboard() == TEXT)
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

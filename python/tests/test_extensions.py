"""Scancodes and the screen layout through the binding, against a small scripted server that
acknowledges both extensions, reports a layout and answers one resize request."""

import struct
import unittest

import vncdrive
from rfb_peer import LoopbackPeer, wait

SCREEN = struct.Struct(">IHHHHI")


def client_message_length(data):
    """Length of the client message at the start of data, 0 when more bytes are needed."""
    if not data:
        return 0
    kind = data[0]
    fixed = {0: 20, 3: 10, 4: 8, 5: 6, 255: 12}
    if kind in fixed:
        return fixed[kind] if len(data) >= fixed[kind] else 0
    if kind == 2:
        return 4 + 4 * struct.unpack(">H", data[2:4])[0] if len(data) >= 4 else 0
    if kind == 251:
        return 8 + 16 * data[6] if len(data) >= 8 else 0
    raise ValueError("unexpected client message %d" % kind)


def layout_rect(reason, status, w, h, screens):
    body = bytes([len(screens), 0, 0, 0]) + b"".join(SCREEN.pack(*s) for s in screens)
    return struct.pack(">HHHHi", reason, status, w, h, -308) + body


class ExtensionPeer(LoopbackPeer):
    """RFB 3.8 with no security, a 64x48 screen, then an update acknowledging scancodes with a
    layout of one screen (id 9); answers the first SetDesktopSize with success. Records the
    client's messages. With acknowledge False its update is one raw pixel instead, as from a
    server that speaks neither extension."""

    def __init__(self, acknowledge=True):
        self.messages = []
        self.acknowledge = acknowledge
        super().__init__()
        self.thread.start()

    def _serve(self):
        try:
            conn = self.accept(64, 48, b"exts")
            if self.acknowledge:
                ack = struct.pack(">HHHHi", 0, 0, 0, 0, -258)
                conn.sendall(struct.pack(">BBH", 0, 0, 2) + ack +
                             layout_rect(0, 0, 64, 48, [(9, 0, 0, 64, 48, 0)]))
            else:
                conn.sendall(struct.pack(">BBHHHHHi", 0, 0, 1, 0, 0, 1, 1, 0) + bytes(4))
            pending = b""
            while True:
                chunk = conn.recv(4096)
                if not chunk:
                    return
                pending += chunk
                while True:
                    n = client_message_length(pending)
                    if n == 0:
                        break
                    message, pending = pending[:n], pending[n:]
                    self.messages.append(message)
                    if message[0] == 251:
                        w, h = struct.unpack(">HH", message[2:6])
                        screens = [SCREEN.unpack(message[8 + 16 * i:24 + 16 * i])
                                   for i in range(message[6])]
                        conn.sendall(struct.pack(">BBH", 0, 0, 1) +
                                     layout_rect(1, 0, w, h, screens))
        except OSError:
            pass

    def of_type(self, kind):
        return [m for m in list(self.messages) if m[0] == kind]


class Extensions(unittest.TestCase):
    def test_scancode_table(self):
        self.assertEqual(vncdrive.scancode_from_keysym(ord("a")), (0x1E, False))
        self.assertEqual(vncdrive.scancode_from_keysym(ord("?")), (0x35, True))
        self.assertEqual(vncdrive.scancode_from_keysym(0xFF53), (0xCD, False))
        self.assertIsNone(vncdrive.scancode_from_keysym(0x20AC))

    def test_scancodes_layout_and_resize(self):
        with ExtensionPeer() as peer, vncdrive.Client() as client:
            client.features = vncdrive.FEATURE_QEMU_KEYS | vncdrive.FEATURE_DESKTOP_RESIZE
            client.connect("127.0.0.1", peer.port)
            both = vncdrive.FEATURE_QEMU_KEYS | vncdrive.FEATURE_DESKTOP_RESIZE
            self.assertTrue(wait(lambda: client.server_features == both))
            self.assertEqual(client.screen_layout(), [vncdrive.Screen(9, 0, 0, 64, 48, 0)])

            client.send_key_scancode(0xFF53, 0xCD, True)
            client.scancode_typing = True
            self.assertTrue(client.scancode_typing)
            self.assertEqual(client.type_text("A"), 1)
            self.assertTrue(wait(lambda: len(peer.of_type(255)) == 5))
            self.assertEqual(peer.of_type(255)[0], bytes([255, 0, 0, 1, 0, 0, 0xFF, 0x53,
                                                          0, 0, 0, 0xCD]))
            # Shift, A down, A up, Shift up: keysym and scancode of each.
            sent = [struct.unpack(">HII", m[2:]) for m in peer.of_type(255)[1:]]
            self.assertEqual(sent, [(1, 0xFFE1, 0x2A), (1, 0x41, 0x1E), (0, 0x41, 0x1E),
                                    (0, 0xFFE1, 0x2A)])

            self.assertEqual(client.request_desktop_size(100, 80, timeout=5), vncdrive.RESIZE_OK)
            self.assertEqual(client.dimensions(), (100, 80))
            self.assertEqual(client.screen_layout(), [vncdrive.Screen(9, 0, 0, 100, 80, 0)])
            with self.assertRaises(vncdrive.VncError) as caught:
                client.request_desktop_size(0, 80)
            self.assertEqual(caught.exception.reason, "Invalid desktop size")
            with self.assertRaises(vncdrive.VncError) as caught:
                client.send_key_scancode(0x61, 0, True)
            self.assertEqual(caught.exception.reason, "Invalid scancode")

    def test_refused_before_the_server_acknowledged(self):
        with ExtensionPeer(acknowledge=False) as peer, vncdrive.Client() as client:
            client.features = vncdrive.FEATURE_DESKTOP_RESIZE
            with self.assertRaises(vncdrive.VncError) as caught:
                client.request_desktop_size(100, 100, timeout=1)
            self.assertEqual(caught.exception.reason, "Not connected")

            client.connect("127.0.0.1", peer.port)
            # The peer's only update has been read: no layout is still on its way.
            self.assertEqual(client.wait_for_change(5), vncdrive.Rect(0, 0, 1, 1))
            with self.assertRaises(vncdrive.VncError) as caught:
                client.request_desktop_size(100, 100, timeout=1)
            self.assertEqual(caught.exception.reason, "Server has not accepted desktop resizing")
            self.assertEqual(client.screen_layout(), [])
            self.assertEqual(client.dimensions(), (64, 48))
            # Messages arrive in order: a SetDesktopSize sent would be in before this key.
            client.send_key(0x61, True)
            self.assertTrue(wait(lambda: peer.of_type(4)))
            self.assertEqual(peer.of_type(251), [])


if __name__ == "__main__":
    unittest.main()

"""The session helpers of the binding (key combos, keysym names, double click, drag, scroll,
typing with a delay, save_png, wait_for_image) and the client's own error text, against the
library's test server inside this process."""

import os
import socket
import struct
import tempfile
import threading
import time
import unittest

import vncdrive
from test_binding import expected_screen

SHIFT, CTRL = 0xFFE1, 0xFFE3


def picture(width, height, colour):
    rgb = b"".join(bytes(colour(x, y)) for y in range(height) for x in range(width))
    return vncdrive.RgbImage(width, height, rgb)


def key_events(events):
    return [(e["ks"], e["d"]) for e in events if e["t"] == "key"]


def pointer_events(events):
    return [(e["x"], e["y"], e["b"]) for e in events if e["t"] == "ptr"]


class KeyNames(unittest.TestCase):
    def test_names_aliases_characters_and_hex(self):
        cases = {"Page_Down": 0xFF56, "KP_Enter": 0xFF8D, "XF86AudioMute": 0x1008FF12,
                 "pgdn": 0xFF56, "ctrl": CTRL, "enter": 0xFF0D, "a": 0x61, "é": 0xE9,
                 "0xff0d": 0xFF0D}
        for name, keysym in cases.items():
            self.assertEqual(vncdrive.keysym_from_name(name), keysym, name)

    def test_unknown_names_and_bad_combos_raise_value_error_with_the_library_text(self):
        with self.assertRaisesRegex(ValueError, "unknown key 'bogus'"):
            vncdrive.keysym_from_name("bogus")
        with self.assertRaisesRegex(ValueError, "'a' in 'a-b' is not a modifier"):
            vncdrive.check_key_combo("a-b")


class Helpers(unittest.TestCase):
    def setUp(self):
        self.server = vncdrive.TestServer()
        self.client = vncdrive.Client()
        self.client.connect("127.0.0.1", self.server.port)
        self.assertIsNotNone(self.client.wait_for_change(5))
        self.client.wait_until_stable(0.2, timeout=5)
        self.server.wait_for_events(0, 0)

    def tearDown(self):
        self.client.close()
        self.server.close()

    def events(self, n):
        return self.server.wait_for_events(n, 5)

    def test_key_combos_send_the_shifted_keysym_and_release_in_reverse(self):
        self.client.key_combo("ctrl+shift+t", "shift-a")
        self.assertEqual(key_events(self.events(10)),
                         [(CTRL, 1), (SHIFT, 1), (0x54, 1), (0x54, 0), (SHIFT, 0), (CTRL, 0),
                          (SHIFT, 1), (0x41, 1), (0x41, 0), (SHIFT, 0)])

    def test_sync_returns_and_the_keys_reach_the_server(self):
        self.client.type_text("ab")
        self.client.sync(5)
        # The test server answers every request, so an answer to a request sent before the keys
        # may still be on its way when sync asks, and sync may take it: the keys are waited for.
        self.assertEqual(key_events(self.events(4)),
                         [(0x61, 1), (0x61, 0), (0x62, 1), (0x62, 0)])
        self.client.disconnect()
        with self.assertRaises(vncdrive.VncError) as raised:
            self.client.sync(1)
        self.assertIn("Not connected", str(raised.exception))

    def test_a_bad_combo_among_good_ones_sends_nothing(self):
        with self.assertRaises(ValueError):
            self.client.key_combo("ctrl-c", "ctrl-bogus")
        self.assertEqual(self.server.wait_for_events(1, 0.3), [])

    def test_pointer_helpers(self):
        cases = [
            (lambda c: c.double_click(5, 6), [(5, 6, 0), (5, 6, 1), (5, 6, 0), (5, 6, 1),
                                              (5, 6, 0)]),
            (lambda c: c.drag(10, 10, 30, 50, moves=2), [(10, 10, 0), (10, 10, 1), (20, 30, 1),
                                                         (30, 50, 1), (30, 50, 0)]),
            (lambda c: c.scroll(7, 8, "up", 2), [(7, 8, 0), (7, 8, 8), (7, 8, 0), (7, 8, 8),
                                                 (7, 8, 0)]),
            (lambda c: c.scroll(7, 8), [(7, 8, 0), (7, 8, 16), (7, 8, 0)]),
        ]
        for action, want in cases:
            action(self.client)
            self.assertEqual(pointer_events(self.events(len(want))), want)
        with self.assertRaises(ValueError):
            self.client.scroll(1, 1, "sideways")

    def test_typing_with_a_delay(self):
        start = time.monotonic()
        self.assertEqual(self.client.type_with_delay("abc", 0.05), 3)
        self.assertGreaterEqual(time.monotonic() - start, 0.1)
        self.assertEqual(key_events(self.events(6)),
                         [(0x61, 1), (0x61, 0), (0x62, 1), (0x62, 0), (0x63, 1), (0x63, 0)])

    def test_save_png_writes_what_decode_png_reads_back(self):
        with tempfile.TemporaryDirectory() as tmp:
            path = os.path.join(tmp, "shot.png")
            shot = self.client.save_png(path, (30, 36, 40, 36))
            image = vncdrive.read_png(path)
        self.assertEqual((image.width, image.height), (40, 36))
        self.assertEqual(image.rgb, shot.rgb())
        for x, y in [(0, 0), (10, 8), (14, 8), (39, 35), (25, 20)]:
            i = (y * 40 + x) * 3
            self.assertEqual(tuple(image.rgb[i:i + 3]), expected_screen(30 + x, 36 + y), (x, y))

    def test_wait_for_image_finds_pictures_exactly_or_within_a_tolerance(self):
        square = picture(40, 40, lambda x, y: expected_screen(36 + x, 36 + y))
        near = picture(40, 40, lambda x, y: tuple(
            min(c + 3, 255) if c < 128 else c - 3 for c in expected_screen(36 + x, 36 + y)))
        corner = self.client.screenshot((8, 4, 16, 16))
        cases = [(square, None, 0, (36, 36)), (square, (20, 20, 100, 100), 0, (36, 36)),
                 (near, None, 3, (36, 36)), (corner, None, 0, (8, 4))]
        for image, region, tolerance, where in cases:
            self.assertEqual(self.client.wait_for_image(image, region, tolerance, timeout=5),
                             where)
        for image, region, tolerance in [(near, None, 2), (square, (40, 40, 100, 100), 0),
                                         (picture(4, 4, lambda x, y: (1, 2, 3)), None, 0)]:
            with self.assertRaises(TimeoutError):
                self.client.wait_for_image(image, region, tolerance, timeout=0.3)


class ClientErrorText(unittest.TestCase):
    def test_a_servers_refusal_reason_reaches_the_vnc_error(self):
        reason = b"Too many connections"
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(1)

            def refuse():
                conn, _ = listener.accept()
                with conn:
                    conn.sendall(b"RFB 003.008\n")
                    conn.recv(12)
                    conn.sendall(b"\0" + struct.pack(">I", len(reason)) + reason)

            peer = threading.Thread(target=refuse, daemon=True)
            peer.start()
            with vncdrive.Client() as client:
                with self.assertRaises(vncdrive.VncError) as caught:
                    client.connect("127.0.0.1", listener.getsockname()[1])
            peer.join(5)
        self.assertIn("Too many connections", caught.exception.reason)


class PngCodec(unittest.TestCase):
    def test_round_trip_and_refusals(self):
        image = picture(5, 3, lambda x, y: (x * 40, y * 80, 7))
        self.assertEqual(vncdrive.decode_png(vncdrive.encode_png(5, 3, image.rgb)), image)
        with self.assertRaises(ValueError):
            vncdrive.decode_png(b"GIF89a")
        with self.assertRaises(ValueError):
            vncdrive.encode_png(2, 2, b"\0" * 11)


if __name__ == "__main__":
    unittest.main()

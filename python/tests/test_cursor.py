"""The pointer's shape and position through the binding, against a scripted server on loopback
that sends a screen and a Cursor shape, and then waits for the client to leave."""

import socket
import struct
import threading
import unittest

import vncdrive
from rfb_peer import read_exact, serve_handshake

WIDTH, HEIGHT = 8, 6
BACKGROUND = 0x00102030


def cursor_rect(hot_x, hot_y, pixels, mask_rows, width, height):
    """A Cursor (-239) pseudo-rectangle: pixels in the client's format, then the mask."""
    body = b"".join(struct.pack("<I", p) for p in pixels) + bytes(mask_rows)
    return struct.pack(">HHHHi", hot_x, hot_y, width, height, -239) + body


class ScriptedServer:
    """Accepts one client on 127.0.0.1, does the handshake (security None), sends the updates
    once the client has sent its first request, then reads until the client closes (10 s at
    most)."""

    def __init__(self, updates):
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(1)
        self.listener.settimeout(10)
        self.port = self.listener.getsockname()[1]
        self.updates = updates
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        try:
            conn, _ = self.listener.accept()
        except OSError:
            return
        with conn:
            conn.settimeout(10)
            serve_handshake(conn, WIDTH, HEIGHT, b"cursor")
            read_exact(conn, 20)  # SetPixelFormat
            head = read_exact(conn, 4)  # SetEncodings
            read_exact(conn, 4 * struct.unpack(">H", head[2:4])[0])
            read_exact(conn, 10)  # the first FramebufferUpdateRequest
            for update in self.updates:
                conn.sendall(update)
            try:
                while conn.recv(4096):
                    pass
            except OSError:
                pass

    def close(self):
        self.listener.close()
        self.thread.join(10)


def screen_and_cursor_update():
    raw = struct.pack(">HHHHi", 0, 0, WIDTH, HEIGHT, 0) + \
        struct.pack("<I", BACKGROUND) * (WIDTH * HEIGHT)
    # A 3 x 2 shape, hotspot (1, 1): mask 101 / 011.
    shape = cursor_rect(1, 1, [0x00FF0000, 0x0000FF00, 0x000000FF,
                               0x00FFFFFF, 0x00010203, 0x00A0B0C0], [0xA0, 0x60], 3, 2)
    return b"\x00\x00" + struct.pack(">H", 2) + raw + shape


class CursorThroughTheBinding(unittest.TestCase):
    def setUp(self):
        self.server = ScriptedServer([screen_and_cursor_update()])
        self.client = vncdrive.Client()
        self.client.features = vncdrive.FEATURE_CURSOR
        self.client.connect("127.0.0.1", self.server.port)
        for _ in range(1000):
            if self.client.cursor() is not None:
                break
            self.client.wait_for_change(timeout=0.01)

    def tearDown(self):
        self.client.close()
        self.server.close()

    def test_the_shape_its_pixels_and_the_feature(self):
        shape = self.client.cursor()
        self.assertIsNotNone(shape)
        self.assertEqual((shape.width, shape.height, shape.hot_x, shape.hot_y), (3, 2, 1, 1))
        self.assertEqual(shape.pixel(0, 0), (0xFF, 0, 0, 255))
        self.assertEqual(shape.pixel(1, 0), (0, 0, 0, 0))
        self.assertEqual(shape.pixel(2, 1), (0xA0, 0xB0, 0xC0, 255))
        self.assertEqual(self.client.server_features & vncdrive.FEATURE_CURSOR,
                         vncdrive.FEATURE_CURSOR)

    def test_position_and_the_screenshot_with_the_pointer_painted_in(self):
        self.assertIsNone(self.client.pointer_position())
        with self.assertRaisesRegex(vncdrive.VncError, "position is not known"):
            self.client.screenshot(cursor=True)
        plain = self.client.screenshot()
        self.assertEqual(set(plain.pixel(x, y) for x in range(WIDTH) for y in range(HEIGHT)),
                         {(0x10, 0x20, 0x30)})
        # The hotspot at (7, 0): the shape's top row lies above the screen, its right column
        # past it; what shows is its bottom-left pixels (0, 1) and (1, 1) at (6, 0) and (7, 0).
        self.client.send_pointer(7, 0)
        self.assertEqual(self.client.pointer_position(), (7, 0))
        shot = self.client.screenshot(cursor=True)
        self.assertEqual(shot.pixel(6, 0), (0x10, 0x20, 0x30))  # mask 0 there
        self.assertEqual(shot.pixel(7, 0), (0x01, 0x02, 0x03))
        changed = [(x, y) for x in range(WIDTH) for y in range(HEIGHT)
                   if shot.pixel(x, y) != plain.pixel(x, y)]
        self.assertEqual(changed, [(7, 0)])
        # A region: the shape lands relative to it.
        self.client.send_pointer(3, 3)
        part = self.client.screenshot((2, 2, 3, 3), cursor=True)
        self.assertEqual(part.pixel(0, 0), (0xFF, 0, 0))
        self.assertEqual(part.pixel(1, 0), (0x10, 0x20, 0x30))
        self.assertEqual(part.pixel(2, 0), (0, 0, 0xFF))
        self.assertEqual(part.pixel(0, 1), (0x10, 0x20, 0x30))
        self.assertEqual(part.pixel(1, 1), (0x01, 0x02, 0x03))
        self.assertEqual(part.pixel(2, 1), (0xA0, 0xB0, 0xC0))
        self.assertEqual(part.pixel(1, 2), (0x10, 0x20, 0x30))


class WithoutAShape(unittest.TestCase):
    def test_no_shape_leaves_the_screenshot_as_sent(self):
        with vncdrive.TestServer() as server, vncdrive.Client() as client:
            client.connect("127.0.0.1", server.port)
            # The test server's first update comes as two rectangles.
            self.assertIsNotNone(client.wait_for_change(timeout=5))
            self.assertIsNotNone(client.wait_for_change(timeout=5))
            self.assertIsNone(client.cursor())
            client.send_pointer(1, 1)
            self.assertEqual(client.pointer_position(), (1, 1))
            self.assertEqual(client.screenshot(cursor=True).pixels,
                             client.screenshot().pixels)


if __name__ == "__main__":
    unittest.main()

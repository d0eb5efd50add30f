"""The Python binding against the library's test server, which runs inside this process."""

import os
import socket
import subprocess
import sys
import unittest

import vncdrive
from rfb_peer import LoopbackPeer

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))


def expected_screen(x, y):
    """(r, g, b) of the test server's default update at (x, y)."""
    if x < 32 and y < 32:
        return (8 * y, 8 * x, 255)
    if 44 <= x < 68 and 44 <= y < 68:
        return (255, 0, 0)
    if 40 <= x < 72 and 40 <= y < 72:
        return (0, 255, 0)
    return (0, 0, 0)


def key_events(events):
    return [(e["ks"], e["d"]) for e in events if e["t"] == "key"]


class QuietPeer(LoopbackPeer):
    """Completes the RFB 3.8 handshake for a 64x64 screen, then never sends an update."""

    def __init__(self):
        super().__init__()
        self.thread.start()

    def _serve(self):
        try:
            self.accept(64, 64, b"quiet")
        except OSError:
            pass


class Loading(unittest.TestCase):
    def run_python(self, code, library):
        env = dict(os.environ, PYTHONPATH=PYTHON_DIR, VNCDRIVE_LIBRARY=library)
        return subprocess.run([sys.executable, "-c", code], env=env, capture_output=True,
                              text=True, timeout=60)

    def test_the_environment_variable_names_the_library(self):
        proc = self.run_python("import vncdrive; print(vncdrive.version())",
                               os.environ["VNCDRIVE_LIBRARY"])
        self.assertEqual((proc.returncode, proc.stdout), (0, "1.4.0\n"), proc.stderr)
        proc = self.run_python("import vncdrive", "/nonexistent/libvncdrive.so.1")
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("cannot load libvncdrive (/nonexistent/libvncdrive.so.1:", proc.stderr)


class WithTestServer(unittest.TestCase):
    def setUp(self):
        vncdrive.set_mode("normal")
        self.server = vncdrive.TestServer()
        self.client = vncdrive.Client()
        self.client.connect("127.0.0.1", self.server.port)

    def tearDown(self):
        self.client.close()
        self.server.close()

    def first_update(self):
        rect = self.client.wait_for_change(timeout=5)
        self.assertIsNotNone(rect)
        # The update comes as two rectangles; wait until both are in.
        self.assertIsNotNone(self.client.wait_for_change(timeout=5))
        return rect

    def test_screenshot_of_the_whole_screen_and_of_regions(self):
        self.first_update()
        self.assertEqual(self.client.dimensions(), (640, 480))
        shot = self.client.screenshot()
        self.assertEqual((shot.width, shot.height, len(shot.pixels)), (640, 480, 640 * 480 * 4))
        for y in range(80):
            for x in range(80):
                self.assertEqual(shot.pixel(x, y), expected_screen(x, y), (x, y))
        self.assertEqual(shot.pixel(639, 479), (0, 0, 0))
        region = self.client.screenshot((30, 36, 20, 12))
        self.assertEqual((region.x, region.y, region.width, region.height), (30, 36, 20, 12))
        for y in range(12):
            for x in range(20):
                self.assertEqual(region.pixel(x, y), expected_screen(30 + x, 36 + y), (x, y))
        # Bytes are blue, green, red, unused; rgb() reorders them.
        corner = self.client.screenshot((1, 2, 1, 1))
        self.assertEqual(corner.pixels[:3], bytes([255, 8, 16]))
        self.assertEqual(corner.rgb(), bytes([16, 8, 255]))

    def test_screenshot_refuses_regions_outside_the_screen(self):
        self.first_update()
        for region in [(600, 0, 41, 1), (0, 470, 1, 11), (-1, 0, 2, 2), (0, 0, 0, 5)]:
            with self.subTest(region=region):
                with self.assertRaisesRegex(ValueError, "does not lie inside the 640x480"):
                    self.client.screenshot(region)

    def test_wait_for_change_reports_the_changed_area(self):
        rect = self.client.wait_for_change(timeout=5)
        self.assertIsNotNone(rect)
        # The first change is the gradient, alone or already merged with the RRE rectangle.
        self.assertEqual((rect.x, rect.y), (0, 0))
        self.assertIn((rect.width, rect.height), [(32, 32), (72, 72)])

    def test_wait_until_stable_ignores_repaints_of_the_same_pixels(self):
        self.first_update()
        waited = self.client.wait_until_stable(0.3, timeout=5)
        self.assertGreaterEqual(waited, 0.3)
        with self.assertRaises(TimeoutError):
            self.client.wait_until_stable(5, timeout=0.3)

    def test_typed_text_and_keys_reach_the_server(self):
        self.assertEqual(self.client.type_text("aé€\n"), 4)
        self.client.send_key(0xFFE1, True)
        self.client.press_key(0x62)
        self.assertEqual(self.client.release_all_keys(), 1)  # the shift still held
        want = []
        for ks in (0x61, 0xE9, 0x010020AC, 0xFF0D):
            want += [(ks, 1), (ks, 0)]
        want += [(0xFFE1, 1), (0x62, 1), (0x62, 0), (0xFFE1, 0)]
        self.assertEqual(key_events(self.server.wait_for_events(len(want), 5)), want)

    def test_pointer_and_clicks_reach_the_server(self):
        self.client.send_pointer(10, 20)
        self.client.click(30, 40, button=3)
        events = self.server.wait_for_events(4, 5)
        self.assertEqual([(e["x"], e["y"], e["b"]) for e in events],
                         [(10, 20, 0), (30, 40, 0), (30, 40, 4), (30, 40, 0)])
        with self.assertRaises(ValueError):
            self.client.click(1, 1, button=9)

    def test_clipboard_both_ways(self):
        for _ in range(500):  # the server sends its text after its second update
            if self.client.clipboard():
                break
            self.client.wait_for_change(timeout=0.01)
        self.assertEqual(self.client.clipboard(), "TarnwickMockCutText")
        self.client.send_clipboard("café")
        self.client.send_clipboard(b"\x00raw\xff")
        with self.assertRaisesRegex(ValueError, r"U\+20AC .* outside Latin-1"):
            self.client.send_clipboard("5 €")

    def test_after_disconnect_input_fails_and_the_screen_stays(self):
        self.first_update()
        self.client.disconnect()
        self.assertEqual(self.client.status, vncdrive.STATUS_DISCONNECTED)
        with self.assertRaisesRegex(vncdrive.VncError, "send_pointer: not connected"):
            self.client.send_pointer(1, 1)
        with self.assertRaisesRegex(vncdrive.VncError, "type_text: not connected"):
            self.client.type_text("x")
        self.assertEqual(self.client.screenshot((0, 0, 1, 1)).pixel(0, 0), (0, 0, 255))


class Failures(unittest.TestCase):
    def test_refused_connection_carries_the_library_text(self):
        # A port held bound but not listening refuses every connection, and nothing running
        # beside the test can take it meanwhile, as it could a port found free and let go.
        refusing = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(refusing.close)
        refusing.bind(("127.0.0.1", 0))
        port = refusing.getsockname()[1]
        # A port given as text is taken too, and named in the error as a number.
        for given in (port, str(port)):
            with self.subTest(port=given), vncdrive.Client() as client:
                for call, what in ((client.connect, "connect to"), (client.probe_security, "probe")):
                    with self.assertRaises(vncdrive.VncError) as caught:
                        call("127.0.0.1", given)
                    self.assertEqual(str(caught.exception), "%s 127.0.0.1 port %d: Could not "
                                     "connect to VNC server" % (what, port))
                    self.assertEqual(caught.exception.reason, "Could not connect to VNC server")

    def test_a_port_out_of_range_is_refused_not_cut_to_another(self):
        with vncdrive.TestServer() as server:
            with vncdrive.Client() as client:
                # Cut to 16 or 32 bits, each of these would be the test server's own port.
                for port in (server.port + 65536, server.port + 2**32, server.port - 2**32, 0):
                    with self.subTest(port=port):
                        with self.assertRaises(vncdrive.VncError) as caught:
                            client.connect("127.0.0.1", port)
                        self.assertEqual(caught.exception.reason, "Invalid connection arguments")
                        with self.assertRaises(vncdrive.VncError) as caught:
                            client.probe_security("127.0.0.1", port)
                        self.assertEqual(caught.exception.reason, "Invalid connection arguments")
                self.assertEqual(client.status, vncdrive.STATUS_DISCONNECTED)

    def test_passwords(self):
        with vncdrive.TestServer(password="s3cret") as server:
            with vncdrive.Client() as client:
                for wrong in (None, "wrong"):
                    with self.subTest(password=wrong):
                        with self.assertRaisesRegex(vncdrive.VncError,
                                                    "VNC Authentication failed"):
                            client.connect("127.0.0.1", server.port, wrong)
                        self.assertEqual(client.status, vncdrive.STATUS_ERROR)
                client.connect("127.0.0.1", server.port, "s3cret")
                self.assertTrue(client.connected)

    def test_server_faults_end_the_connection_with_the_library_text(self):
        cases = [("truncated-raw", "Connection lost during framebuffer update"),
                 ("bad-encoding", "Unsupported encoding 9 from server")]
        for mode, text in cases:
            with self.subTest(mode=mode):
                with vncdrive.TestServer(mode=mode) as server, vncdrive.Client() as client:
                    client.connect("127.0.0.1", server.port)
                    with self.assertRaisesRegex(vncdrive.VncError, text):
                        for _ in range(1000):
                            client.wait_for_change(timeout=0.01)
        vncdrive.set_mode("normal")
        with self.assertRaises(ValueError):
            vncdrive.set_mode("chaos")

    def test_wait_for_change_times_out_without_updates(self):
        with QuietPeer() as peer, vncdrive.Client() as client:
            client.connect("127.0.0.1", peer.port)
            self.assertEqual(client.dimensions(), (64, 64))
            self.assertIsNone(client.wait_for_change(timeout=0.2))

    def test_features_are_chosen_before_connecting_and_checked(self):
        with vncdrive.Client() as client:
            self.assertEqual(client.features, 0)
            client.features = vncdrive.FEATURE_CURSOR | vncdrive.FEATURE_TIGHT
            self.assertEqual(client.features, vncdrive.FEATURE_CURSOR | vncdrive.FEATURE_TIGHT)
            with self.assertRaises(vncdrive.VncError) as caught:
                client.features = vncdrive.FEATURE_TIGHT_JPEG
            self.assertEqual(caught.exception.reason, "Invalid features")
            self.assertEqual(client.server_features, 0)
            client.set_tight_levels(9, 0)
            client.set_tight_levels(-1, -1)
            for bad in ((10, 8), (-2, 8), (2, 10)):
                with self.assertRaises(vncdrive.VncError) as caught:
                    client.set_tight_levels(*bad)
                self.assertEqual(caught.exception.reason, "Invalid Tight levels")

    def test_a_closed_client_refuses_every_call(self):
        client = vncdrive.Client()
        client.close()
        client.close()
        with self.assertRaisesRegex(vncdrive.VncError, "screenshot: the client is closed"):
            client.screenshot()
        with self.assertRaisesRegex(vncdrive.VncError, "no framebuffer yet"):
            with vncdrive.Client() as fresh:
                fresh.screenshot()


if __name__ == "__main__":
    unittest.main()

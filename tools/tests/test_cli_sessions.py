"""vncdrive do, info, wait-image, --json and --quiet, the password file of vncpasswd -f, and the
error hints, run as users run them against `vncdrive serve` children and small loopback peers."""

import json
import os
import tempfile
import unittest

from cli_support import (OfferPeer, ServeProcess, clean_env, expected_test_screen, free_port,
                         run_tool, write_png)

EXIT_FAILED, EXIT_USAGE, EXIT_TIMEOUT = 1, 2, 3
RETURN, ESCAPE, DELETE, TAB, SHIFT, CTRL = 0xFF0D, 0xFF1B, 0xFFFF, 0xFF09, 0xFFE1, 0xFFE3


def key_events(events):
    return [(e["ks"], e["d"]) for e in events if e["t"] == "key"]


def pointer_events(events):
    return [(e["x"], e["y"], e["b"]) for e in events if e["t"] == "ptr"]


def taps(*keysyms):
    out = []
    for ks in keysyms:
        out += [(ks, 1), (ks, 0)]
    return out


class Sessions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServeProcess()
        cls.addr = "127.0.0.1::%d" % cls.server.port
        cls.tmp = tempfile.TemporaryDirectory()
        # The test screen's red square inside the green one, and a picture it never shows.
        cls.square = os.path.join(cls.tmp.name, "square.png")
        write_png(cls.square, 40, 40, lambda x, y: expected_test_screen(36 + x, 36 + y))
        cls.absent = os.path.join(cls.tmp.name, "absent.png")
        write_png(cls.absent, 8, 8, lambda x, y: (1, 2, 3))
        cls.near = os.path.join(cls.tmp.name, "near.png")  # the square, off by 3 per channel
        write_png(cls.near, 40, 40, lambda x, y: tuple(
            min(c + 3, 255) if c < 128 else c - 3 for c in expected_test_screen(36 + x, 36 + y)))

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        cls.tmp.cleanup()

    def setUp(self):
        self.server.take_events(0, timeout_s=0)

    def test_steps_send_their_events_in_order_over_one_connection(self):
        drag = [(10, 10, 0), (10, 10, 1)] + [(10 + 5 * i, 10 + 2 * i, 1) for i in range(1, 9)] + \
               [(50, 26, 0)]
        cases = [
            (["type 'a b'"], taps(0x61, 0x20, 0x62), []),
            (["type 'w01\\n'"], taps(0x77, 0x30, 0x31, RETURN), []),
            (["type '\\r\\e\\tx'"], taps(RETURN, ESCAPE, TAB, 0x78), []),
            (["type \"a\x7fb\""], taps(0x61, DELETE, 0x62), []),
            (["key ctrl+shift+t Page_Down"],
             [(CTRL, 1), (SHIFT, 1), (0x54, 1), (0x54, 0), (SHIFT, 0), (CTRL, 0)] +
             taps(0xFF56), []),
            (["keydown shift", "type x", "keyup shift"], [(SHIFT, 1)] + taps(0x78) + [(SHIFT, 0)],
             []),
            (["click 5 6", "click 7 8 right", "dblclick 9 9"], [],
             [(5, 6, 0), (5, 6, 1), (5, 6, 0), (7, 8, 0), (7, 8, 4), (7, 8, 0),
              (9, 9, 0), (9, 9, 1), (9, 9, 0), (9, 9, 1), (9, 9, 0)]),
            (["move 3 4", "mousedown 1", "move 6 7", "mouseup 1"], [],
             [(3, 4, 0), (3, 4, 1), (6, 7, 1), (6, 7, 0)]),
            (["drag 10 10 50 26"], [], drag),
            (["move 20 20", "scroll up", "scroll down 2"], [],
             [(20, 20, 0), (20, 20, 8), (20, 20, 0), (20, 20, 16), (20, 20, 0), (20, 20, 16),
              (20, 20, 0)]),
        ]
        for steps, keys, pointer in cases:
            with self.subTest(steps=steps):
                proc = run_tool("do", self.addr, *steps)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                events = self.server.take_events(len(keys) + len(pointer))
                self.assertEqual(key_events(events), keys)
                self.assertEqual(pointer_events(events), pointer)

    def test_steps_from_standard_input_with_comments(self):
        script = b"# log in\n\nclick 30 40\n  # indented comment\ntype hi\nkey enter\n"
        proc = run_tool("do", self.addr, "-", stdin=script)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        events = self.server.take_events(9)
        self.assertEqual(pointer_events(events), [(30, 40, 0), (30, 40, 1), (30, 40, 0)])
        self.assertEqual(key_events(events), taps(0x68, 0x69, RETURN))

    def test_the_first_failing_step_stops_the_script_with_its_number(self):
        cases = [
            (["type a", "click 700 10", "type b"], EXIT_USAGE,
             "step 2 (click 700 10) failed: the point 700,10 lies outside the 640x480 screen",
             taps(0x61)),
            (["type a", "wait-image %s --timeout 0.5" % self.absent, "type b"], EXIT_TIMEOUT,
             "step 2 (wait-image %s --timeout 0.5) failed: %s (8x8) did not appear" %
             (self.absent, self.absent), taps(0x61)),
            (["type a", "wait-change --timeout 0.3", "type b"], EXIT_TIMEOUT,
             "did not change within 0.3 s", taps(0x61)),
            (["type a", "clipboard-set 'x'", "wait-stable 20 --timeout 0.5"], EXIT_TIMEOUT,
             "step 3", taps(0x61)),
        ]
        for steps, code, message, keys in cases:
            with self.subTest(steps=steps):
                proc = run_tool("do", self.addr, *steps)
                self.assertEqual(proc.returncode, code, proc.stderr)
                self.assertIn(message, proc.stderr)
                events = self.server.take_events(len(keys))
                events += self.server.take_events(1, timeout_s=0.3)  # and nothing after them
                self.assertEqual(key_events(events), keys)

    def test_steps_are_checked_before_connecting(self):
        cases = [(["type a", "paint 3"], "step 2: unknown step 'paint'"),
                 (["type a", "click 1"], "step 2: missing arguments in step 'click 1'"),
                 (["type 'C:\\Users'"], "unknown escape '\\U'"),
                 (["screenshot x.jpg"], "only PNG is written"),
                 (["# only a comment"], "no steps to run")]
        for steps, message in cases:
            with self.subTest(steps=steps):
                proc = run_tool("do", self.addr, *steps)
                self.assertEqual(proc.returncode, EXIT_USAGE, proc.stderr)
                self.assertIn(message, proc.stderr)
        self.assertEqual(self.server.take_events(1, timeout_s=0.3), [])

    def test_wait_image_finds_the_picture_and_prints_where(self):
        cases = [([self.square], "found %s at 36,36" % self.square),
                 ([self.square, "--region", "20,20,100,100"], "found %s at 36,36" % self.square),
                 ([self.near, "--tolerance", "3"], "found %s at 36,36" % self.near)]
        for args, message in cases:
            with self.subTest(args=args):
                proc = run_tool("wait-image", self.addr, *args, "--timeout", "5")
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(proc.stdout.decode().strip(), message)

    def test_wait_image_times_out(self):
        cases = [[self.absent], [self.near], [self.near, "--tolerance", "2"],
                 [self.square, "--region", "40,40,100,100"]]
        for args in cases:
            with self.subTest(args=args):
                proc = run_tool("wait-image", self.addr, *args, "--timeout", "0.5")
                self.assertEqual(proc.returncode, EXIT_TIMEOUT, proc.stderr)
                self.assertIn("did not appear on the screen", proc.stderr)

    def test_a_script_screenshots_and_then_finds_its_own_picture(self):
        shot = os.path.join(self.tmp.name, "corner.png")
        proc = run_tool("do", self.addr, "screenshot %s 0,0,32,32" % shot,
                        "wait-image %s" % shot, "--json")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        result = json.loads(proc.stdout)
        self.assertEqual(result["steps"], 2)
        self.assertEqual(result["results"][1], {"step": 2, "name": "wait-image", "x": 0, "y": 0,
                                                "width": 32, "height": 32,
                                                "after_s": result["results"][1]["after_s"]})

    def test_clipboard_steps_with_hold(self):
        proc = run_tool("do", self.addr, "clipboard-set 'caf\u00e9'", "hold 0.3", "clipboard-get")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, b"TarnwickMockCutText\n")

    def test_json_and_quiet(self):
        shot = os.path.join(self.tmp.name, "quiet.png")
        cases = [
            (["type", self.addr, "ab", "--json"], 0,
             {"ok": True, "command": "type", "result": {"characters": 2}}),
            (["clipboard", "get", self.addr, "--json"], 0,
             {"ok": True, "command": "clipboard", "text": "TarnwickMockCutText"}),
            (["click", self.addr, "900", "1", "--json"], EXIT_USAGE, None),
            (["move", "127.0.0.1::%d" % free_port(), "1", "1", "--json"], EXIT_FAILED, None),
        ]
        for args, code, want in cases:
            with self.subTest(args=args):
                proc = run_tool(*args)
                self.assertEqual(proc.returncode, code, proc.stderr)
                got = json.loads(proc.stdout)
                if want is not None:
                    self.assertEqual(got, want)
                else:
                    self.assertEqual((got["ok"], got["exit"]), (False, code))
                    self.assertIn(got["error"], proc.stderr)
        proc = run_tool("screenshot", self.addr, shot, "--quiet")
        self.assertEqual((proc.returncode, proc.stdout), (0, b""), proc.stderr)
        self.assertTrue(os.path.getsize(shot) > 0)
        self.server.take_events(2, timeout_s=1)

    def test_info_as_text_and_json(self):
        proc = run_tool("info", self.addr)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        text = proc.stdout.decode()
        for line in ["greeting      RFB 003.008", "version       3.8", "security      None (1)",
                     "desktop name  TarnwickMockVNC", "size          640x480",
                     "pixel format  32 bits per pixel, depth 24, little-endian, true colour"]:
            self.assertIn(line, text)
        proc = run_tool("info", self.addr, "--json")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        info = json.loads(proc.stdout)
        self.assertEqual((info["version"], info["security_types"], info["width"], info["height"],
                          info["desktop_name"], info["pixel_format"]["red_shift"]),
                         ("3.8", [1], 640, 480, "TarnwickMockVNC", 16))

    def test_twenty_one_shot_commands_arrive_whole_and_in_order(self):
        for i in range(20):
            proc = run_tool("type", self.addr, "w%02d\\n" % i)
            self.assertEqual(proc.returncode, 0, proc.stderr)
        events = self.server.take_events(20 * 8)
        want = []
        for i in range(20):
            want += taps(0x77, ord("0") + i // 10, ord("0") + i % 10, RETURN)
        self.assertEqual(key_events(events), want)

    def test_type_raw_keeps_backslashes(self):
        proc = run_tool("type", self.addr, "a\\n", "--raw")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(key_events(self.server.take_events(6)), taps(0x61, 0x5C, 0x6E))


class PasswordFiles(unittest.TestCase):
    # What `echo s3cret | vncpasswd -f` writes.
    STORED_S3CRET = bytes.fromhex("e1431299b176609d")

    def test_vncpasswd_files_plain_files_and_the_long_password_warning(self):
        with tempfile.TemporaryDirectory() as tmp:
            def file_with(name, data):
                path = os.path.join(tmp, name)
                with open(path, "wb") as f:
                    f.write(data)
                return path

            server_pw = file_with("server", b"s3cret\n")
            cases = [(file_with("stored", self.STORED_S3CRET), False),
                     (file_with("plain", b"s3cret\n"), False)]
            with ServeProcess("--password-file", server_pw) as server:
                for path, _ in cases:
                    with self.subTest(path=path):
                        proc = run_tool("move", "127.0.0.1::%d" % server.port, "1", "2",
                                        "--password-file", path)
                        self.assertEqual(proc.returncode, 0, proc.stderr)
                        self.assertNotIn("warning", proc.stderr)
                        self.assertEqual(server.take_events(1),
                                         [{"t": "ptr", "x": 1, "y": 2, "b": 0}])
            with ServeProcess("--password-file", file_with("long", b"longpassword\n")) as server:
                # Only the first 8 characters count, on either side.
                for pw in ["longpassword", "longpass-and-more"]:
                    with self.subTest(pw=pw):
                        proc = run_tool("move", "127.0.0.1::%d" % server.port, "3", "4",
                                        env=clean_env(VNC_PASSWORD=pw))
                        self.assertEqual(proc.returncode, 0, proc.stderr)
                        self.assertIn("VNC Authentication uses only the first 8", proc.stderr)
                        self.assertEqual(server.take_events(1),
                                         [{"t": "ptr", "x": 3, "y": 4, "b": 0}])


class Hints(unittest.TestCase):
    def test_a_display_number_that_looks_like_a_port(self):
        port = free_port()
        while port > 65535 - 5900:  # the display must fit: HOST:DISPLAY is port 5900 + DISPLAY
            port = free_port()
        proc = run_tool("move", "127.0.0.1:%d" % port, "1", "1", "--timeout", "3")
        self.assertNotEqual(proc.returncode, 0)
        self.assertIn("127.0.0.1:%d means display %d, port %d: for port %d write 127.0.0.1::%d"
                      % (port, port, port + 5900, port, port), proc.stderr)

    def test_no_common_security_type_lists_what_the_server_offered(self):
        with OfferPeer([19, 18, 99]) as peer:
            for command in (["move", None, "1", "1"], ["info", None]):
                with self.subTest(command=command[0]):
                    args = ["127.0.0.1::%d" % peer.port if a is None else a for a in command]
                    proc = run_tool(*args, "--timeout", "5")
                    self.assertEqual(proc.returncode, EXIT_FAILED, proc.stderr)
                    self.assertIn("the server offers VeNCrypt (19), TLS (18), type 99",
                                  proc.stderr)
            proc = run_tool("info", "127.0.0.1::%d" % peer.port, "--timeout", "5")
            self.assertIn(b"security      VeNCrypt (19), TLS (18), type 99", proc.stdout)

    def test_info_lists_the_vencrypt_sub_types_and_tls_options_are_checked(self):
        with OfferPeer([19], vencrypt=[261, 262, 258]) as peer:
            address = "127.0.0.1::%d" % peer.port
            proc = run_tool("info", address, "--timeout", "5")
            self.assertEqual(proc.returncode, EXIT_FAILED, proc.stderr)
            self.assertIn(b"vencrypt      0.2: X509Vnc (261), X509Plain (262), TLSVnc (258)",
                          proc.stdout)
            self.assertIn("VeNCrypt (19) with --tls or --security", proc.stderr)
            proc = run_tool("info", address, "--timeout", "5", "--json")
            result = json.loads(proc.stdout)
            self.assertEqual(result["vencrypt_subtypes"], [261, 262, 258])
            # Only anonymous TLS of what was asked for is offered: refused, with the way out.
            proc = run_tool("info", address, "--timeout", "5", "--security", "tlsvnc",
                            env=clean_env(VNC_PASSWORD="pw"))
            self.assertEqual(proc.returncode, EXIT_FAILED, proc.stderr)
            self.assertIn("anonymous TLS is not allowed", proc.stderr)
            self.assertIn("--tls-anonymous allows it", proc.stderr)
        for bad in (["--security", "x509vnc,bogus"], ["--security", "vnc,vnc"],
                    ["--tls", "--security", "vnc"]):
            with self.subTest(args=bad):
                proc = run_tool("info", "127.0.0.1::%d" % free_port(), *bad)
                self.assertEqual(proc.returncode, EXIT_USAGE, proc.stderr)
                self.assertIn("--", proc.stderr)

    def test_screenshot_refuses_names_of_other_formats_before_connecting(self):
        with tempfile.TemporaryDirectory() as tmp:
            for name in ["x.jpg", "shot.JPEG", "a.png.gif"]:
                with self.subTest(name=name):
                    out = os.path.join(tmp, name)
                    proc = run_tool("screenshot", "127.0.0.1::%d" % free_port(), out)
                    self.assertEqual(proc.returncode, EXIT_USAGE, proc.stderr)
                    self.assertIn("only PNG is written", proc.stderr)
                    self.assertFalse(os.path.exists(out))


if __name__ == "__main__":
    unittest.main()

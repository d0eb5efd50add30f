"""The vncdrive tool run as users run it: against `vncdrive serve` children and small loopback
peers, checking output files, exit codes and messages."""

import json
import os
import socket
import tempfile
import unittest

from cli_support import (ServeProcess, SilentPeer, clean_env, expected_test_screen, free_port,
                         read_png, run_tool)

EXIT_FAILED, EXIT_USAGE, EXIT_TIMEOUT = 1, 2, 3
SAMPLE_POINTS = [(0, 0), (31, 0), (0, 31), (31, 31), (17, 9), (32, 0), (0, 32), (39, 39),
                 (40, 40), (71, 71), (43, 44), (44, 44), (67, 67), (68, 68), (72, 72),
                 (56, 56), (100, 300), (639, 479)]


def key_events(events):
    return [(e["ks"], e["d"]) for e in events if e["t"] == "key"]


class Demo(unittest.TestCase):
    def test_demo_writes_the_test_screen_and_prints_the_recorded_events(self):
        with tempfile.TemporaryDirectory() as tmp:
            proc = run_tool("demo", cwd=tmp)
            self.assertEqual(proc.returncode, 0, proc.stderr)
            with open(os.path.join(tmp, "demo.png"), "rb") as f:
                width, height, pixel = read_png(f.read())
        self.assertEqual((width, height), (640, 480))
        for y in range(80):  # every pixel of the drawn corner, then samples of the rest
            for x in range(80):
                self.assertEqual(pixel(x, y), expected_test_screen(x, y), (x, y))
        for x, y in SAMPLE_POINTS:
            self.assertEqual(pixel(x, y), expected_test_screen(x, y), (x, y))
        events = json.loads(proc.stdout)
        text = "Hello from vncdrive!"
        want = []
        for ks in [ord(c) for c in text] + [0xFF0D]:
            want += [(ks, 1), (ks, 0)]
        self.assertEqual(key_events(events), want)
        self.assertEqual([e for e in events if e["t"] == "ptr"],
                         [{"t": "ptr", "x": 56, "y": 56, "b": b} for b in (0, 1, 0)])
        self.assertIn("wrote demo.png (640x480)", proc.stderr)


class AgainstTestServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.server = ServeProcess()
        cls.addr = "127.0.0.1::%d" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)

    def setUp(self):
        self.server.take_events(0, timeout_s=0)  # drop what earlier tests left

    def screenshot(self, addr, *extra, env=None):
        with tempfile.TemporaryDirectory() as tmp:
            out = os.path.join(tmp, "shot.png")
            proc = run_tool("screenshot", addr, out, *extra, env=env)
            data = None
            if os.path.exists(out):
                with open(out, "rb") as f:
                    data = f.read()
        return proc, data

    def test_screenshot_of_the_whole_screen(self):
        proc, data = self.screenshot(self.addr)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        width, height, pixel = read_png(data)
        self.assertEqual((width, height), (640, 480))
        for x, y in SAMPLE_POINTS:
            self.assertEqual(pixel(x, y), expected_test_screen(x, y), (x, y))
        self.assertIn(b"(640x480)", proc.stdout)

    def test_screenshot_with_tight_asked_for(self):
        # The test server speaks no Tight: the client falls back to what it does speak.
        for extra in (["--encoding", "tight"], ["--jpeg", "5", "--compress", "9"]):
            with self.subTest(extra=extra):
                proc, data = self.screenshot(self.addr, *extra)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                width, height, pixel = read_png(data)
                for x, y in SAMPLE_POINTS:
                    self.assertEqual(pixel(x, y), expected_test_screen(x, y), (x, y))

    def test_screenshot_of_a_region(self):
        proc, data = self.screenshot(self.addr, "--region", "30,36,40,36")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        width, height, pixel = read_png(data)
        self.assertEqual((width, height), (40, 36))
        for y in range(height):
            for x in range(width):
                self.assertEqual(pixel(x, y), expected_test_screen(30 + x, 36 + y), (x, y))

    def test_screenshot_to_standard_output(self):
        proc = run_tool("screenshot", self.addr, "-", "--region", "0,0,32,32")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        width, height, pixel = read_png(proc.stdout)
        self.assertEqual((width, height, pixel(31, 2)), (32, 32, (16, 248, 255)))

    def test_screenshot_refuses_bad_regions(self):
        cases = [("600,0,41,10", EXIT_USAGE, "does not lie inside the 640x480 screen"),
                 ("0,470,1,11", EXIT_USAGE, "does not lie inside the 640x480 screen"),
                 ("1,2,3", EXIT_USAGE, "invalid region '1,2,3'"),
                 ("1,2,0,4", EXIT_USAGE, "is empty"),
                 ("a,2,3,4", EXIT_USAGE, "invalid region value 'a'")]
        for region, code, message in cases:
            with self.subTest(region=region):
                proc, data = self.screenshot(self.addr, "--region", region)
                self.assertEqual(proc.returncode, code, proc.stderr)
                self.assertIn(message, proc.stderr)
                self.assertIsNone(data)

    def test_each_ipv4_address_form_reaches_the_server(self):
        port = self.server.port
        for addr in ["127.0.0.1::%d" % port, "127.0.0.1:%d" % (port - 5900)]:
            with self.subTest(addr=addr):
                proc, data = self.screenshot(addr, "--region", "0,0,1,1")
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(read_png(data)[2](0, 0), (0, 0, 255))

    def test_ipv6_forms_are_parsed_and_refused_on_the_ipv4_only_server(self):
        port = self.server.port
        for addr, shown in [("[::1]::%d" % port, "[::1]::%d" % port),
                            ("[::1]:%d" % (port - 5900), "[::1]::%d" % port)]:
            with self.subTest(addr=addr):
                proc = run_tool("move", addr, "1", "1")
                self.assertEqual(proc.returncode, EXIT_FAILED, proc.stderr)
                self.assertIn("cannot connect to %s: Could not connect to VNC server" % shown,
                              proc.stderr)

    def test_key_combinations_press_modifiers_first_and_release_them_last(self):
        proc = run_tool("key", self.addr, "ctrl-alt-del", "shift-a", "enter", "f1")
        # shift-a sends the keysym that the shifted key gives, A, beside the Shift.
        self.assertEqual(proc.returncode, 0, proc.stderr)
        ctrl, alt, delete, shift = 0xFFE3, 0xFFE9, 0xFFFF, 0xFFE1
        want = [(ctrl, 1), (alt, 1), (delete, 1), (delete, 0), (alt, 0), (ctrl, 0),
                (shift, 1), (0x41, 1), (0x41, 0), (shift, 0),
                (0xFF0D, 1), (0xFF0D, 0), (0xFFBE, 1), (0xFFBE, 0)]
        self.assertEqual(key_events(self.server.take_events(len(want))), want)

    def test_type_sends_each_character_with_and_without_delay(self):
        for extra in ([], ["--delay", "5"]):
            with self.subTest(extra=extra):
                proc = run_tool("type", self.addr, "aé€\n", *extra)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                want = []
                for ks in (0x61, 0xE9, 0x010020AC, 0xFF0D):
                    want += [(ks, 1), (ks, 0)]
                self.assertEqual(key_events(self.server.take_events(len(want))), want)

    def test_extensions_the_test_server_does_not_speak_are_refused_clearly(self):
        # It acknowledges neither scancodes nor screen layouts: nothing is typed in their place.
        cases = [(("type", self.addr, "ab", "--scancodes"), "does not take scancodes"),
                 (("key", self.addr, "ctrl+b", "--scancodes"), "does not take scancodes"),
                 (("do", self.addr, "--scancodes", "type x"), "does not take scancodes"),
                 (("resize", self.addr, "1024x768"), "cannot be resized by a client")]
        for args, text in cases:
            with self.subTest(args=args):
                proc = run_tool(*args)
                self.assertEqual(proc.returncode, EXIT_FAILED, proc.stderr)
                self.assertIn(text, proc.stderr)
        self.assertEqual(key_events(self.server.take_events(1, timeout_s=0.3)), [])

    def test_resize_sizes_are_checked_before_connecting(self):
        for size in ("1024", "0x10", "10x", "65536x10", "axb"):
            with self.subTest(size=size):
                proc = run_tool("resize", "127.0.0.1::1", size)
                self.assertEqual(proc.returncode, EXIT_USAGE, proc.stderr)

    def test_type_refuses_invalid_utf8_before_connecting(self):
        proc = run_tool("type", self.addr, os.fsdecode(b"ab\xff"))
        self.assertEqual(proc.returncode, EXIT_USAGE, proc.stderr)
        self.assertIn("not valid UTF-8 (byte 3)", proc.stderr)
        self.assertEqual(self.server.take_events(1, timeout_s=0.3), [])

    def test_move_and_click(self):
        self.assertEqual(run_tool("move", self.addr, "10", "20").returncode, 0)
        self.assertEqual(run_tool("click", self.addr, "30", "40").returncode, 0)
        self.assertEqual(run_tool("click", self.addr, "5", "6", "--button", "3").returncode, 0)
        got = [(e["x"], e["y"], e["b"]) for e in self.server.take_events(7)]
        self.assertEqual(got, [(10, 20, 0), (30, 40, 0), (30, 40, 1), (30, 40, 0),
                               (5, 6, 0), (5, 6, 4), (5, 6, 0)])

    def test_clipboard_get_prints_the_server_text(self):
        proc = run_tool("clipboard", "get", self.addr)
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stdout, b"TarnwickMockCutText")

    def test_clipboard_set_takes_latin1_text_and_refuses_the_rest(self):
        proc = run_tool("clipboard", "set", self.addr, "café à la crème")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        proc = run_tool("clipboard", "set", self.addr, "5 €")
        self.assertEqual(proc.returncode, EXIT_USAGE)
        self.assertIn("U+20AC", proc.stderr)
        self.assertIn("outside Latin-1", proc.stderr)

    def test_wait_stable_returns_once_the_screen_stops_changing(self):
        # The server repaints the same pixels over and over; that is no change.
        proc = run_tool("wait-stable", self.addr, "0.5")
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertIn(b"screen unchanged for 0.5 s", proc.stdout)

    def test_wait_stable_fails_at_its_time_out(self):
        proc = run_tool("wait-stable", self.addr, "30", "--timeout", "1")
        self.assertEqual(proc.returncode, EXIT_TIMEOUT, proc.stderr)
        self.assertIn("did not stay unchanged for 30 s within the time-out of 1 s", proc.stderr)


class DefaultPort(unittest.TestCase):
    def test_a_bare_host_means_port_5900(self):
        probe = socket.socket()
        try:
            probe.bind(("127.0.0.1", 5900))
        except OSError:
            self.skipTest("port 5900 is in use on this machine")
        finally:
            probe.close()
        with ServeProcess("--port", "5900") as server:
            self.assertEqual(server.port, 5900)
            proc = run_tool("move", "127.0.0.1", "3", "4")
            self.assertEqual(proc.returncode, 0, proc.stderr)
            self.assertEqual(server.take_events(1), [{"t": "ptr", "x": 3, "y": 4, "b": 0}])


class Passwords(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.tmp = tempfile.TemporaryDirectory()
        cls.good = os.path.join(cls.tmp.name, "good")
        cls.bad = os.path.join(cls.tmp.name, "bad")
        with open(cls.good, "w") as f:
            f.write("s3cret\n")
        with open(cls.bad, "w") as f:
            f.write("wrong\n")
        cls.server = ServeProcess("--password-file", cls.good)
        cls.addr = "127.0.0.1::%d" % cls.server.port

    @classmethod
    def tearDownClass(cls):
        cls.server.__exit__(None, None, None)
        cls.tmp.cleanup()

    def test_password_from_file_or_environment(self):
        for extra, env in [(["--password-file", self.good], None),
                           ([], clean_env(VNC_PASSWORD="s3cret"))]:
            with self.subTest(extra=extra):
                proc = run_tool("move", self.addr, "1", "2", *extra, env=env)
                self.assertEqual(proc.returncode, 0, proc.stderr)
                self.assertEqual(self.server.take_events(1), [{"t": "ptr", "x": 1, "y": 2, "b": 0}])

    def test_password_failures(self):
        missing = os.path.join(self.tmp.name, "missing")
        cases = [
            (["--password-file", self.bad], None, "VNC Authentication failed"),
            ([], clean_env(VNC_PASSWORD="wrong"), "VNC Authentication failed"),
            ([], None, "the server requires a password: give it with --password-file"),
            (["--password-file", missing], None, "cannot read password file " + missing),
        ]
        for extra, env, message in cases:
            with self.subTest(extra=extra, message=message):
                proc = run_tool("move", self.addr, "1", "2", *extra, env=env)
                self.assertEqual(proc.returncode, EXIT_FAILED, proc.stderr)
                self.assertIn(message, proc.stderr)
        self.assertEqual(self.server.take_events(1, timeout_s=0.3), [])


class Failures(unittest.TestCase):
    def test_bad_addresses_are_usage_errors(self):
        cases = [("", "empty server address"), ("host:x", "invalid display number 'x'"),
                 ("host::0", "invalid port '0'"), ("::1", "missing host name"),
                 ("fe80::1::5900", "write IPv6 addresses in brackets"),
                 ("[::1", "missing ']'"), ("[nothost]", "not an IPv6 address")]
        for addr, message in cases:
            with self.subTest(addr=addr):
                proc = run_tool("move", addr, "1", "1")
                self.assertEqual(proc.returncode, EXIT_USAGE)
                self.assertIn(message, proc.stderr)

    def test_refused_port(self):
        port = free_port()
        proc = run_tool("screenshot", "127.0.0.1::%d" % port, os.devnull)
        self.assertEqual(proc.returncode, EXIT_FAILED)
        self.assertEqual(proc.stderr.strip(), "vncdrive: cannot connect to 127.0.0.1::%d: "
                         "Could not connect to VNC server: connection refused (nothing listens "
                         "on that port)" % port)

    def test_unknown_host(self):
        proc = run_tool("move", "no-such-host.invalid", "1", "1")
        self.assertEqual(proc.returncode, EXIT_FAILED)
        self.assertIn("no-such-host.invalid::5900: Failed to resolve host", proc.stderr)

    def test_time_outs(self):
        cases = [
            (False, ["move", None, "1", "1", "--timeout", "1"], "timed out after 1 s connecting"),
            (True, ["screenshot", None, os.devnull, "--timeout", "1"], "no screen update from"),
            (True, ["clipboard", "get", None, "--timeout", "0.5"], "no clipboard text from"),
            (True, ["wait-stable", None, "1", "--timeout", "1"], "no screen update from"),
            # Input to a server that never answers is not called delivered.
            (True, ["move", None, "1", "1", "--timeout", "1"],
             "did not confirm within 1 s that it handled the input sent"),
        ]
        for greet, args, message in cases:
            with self.subTest(args=args[0]), SilentPeer(greet) as peer:
                args = ["127.0.0.1::%d" % peer.port if a is None else a for a in args]
                proc = run_tool(*args, timeout=20)
                self.assertEqual(proc.returncode, EXIT_TIMEOUT, proc.stderr)
                self.assertIn(message, proc.stderr)

    def test_server_faults_reach_the_user_with_the_library_text(self):
        cases = [("truncated-raw", "ended: Connection lost during framebuffer update"),
                 ("bad-encoding", "ended: Unsupported encoding 9 from server"),
                 ("zero-size", "cannot connect to 127.0.0.1::{port}: "
                               "Server reported a zero-size framebuffer")]
        for mode, message in cases:
            with self.subTest(mode=mode), ServeProcess("--mode", mode) as server:
                proc = run_tool("screenshot", "127.0.0.1::%d" % server.port, os.devnull)
                self.assertEqual(proc.returncode, EXIT_FAILED, proc.stderr)
                self.assertIn(message.format(port=server.port), proc.stderr)

    def test_serve_refuses_a_port_in_use_and_unknown_modes(self):
        with socket.socket() as taken:
            taken.bind(("127.0.0.1", 0))
            taken.listen(1)
            port = taken.getsockname()[1]
            proc = run_tool("serve", "--port", str(port), "--duration", "1")
            self.assertEqual(proc.returncode, EXIT_FAILED)
            self.assertIn("cannot start the test server on 127.0.0.1 port %d" % port, proc.stderr)
        proc = run_tool("serve", "--mode", "chaos")
        self.assertEqual(proc.returncode, EXIT_USAGE)
        self.assertIn("unknown mode 'chaos'", proc.stderr)

    def test_serve_stops_on_sigterm(self):
        with ServeProcess(duration_s=60) as server:
            self.assertEqual(server.stop(), 0)


class Usage(unittest.TestCase):
    COMMANDS = ["screenshot", "type", "key", "move", "click", "clipboard", "wait-stable",
                "wait-image", "do", "info", "serve", "demo"]

    def test_every_command_has_help(self):
        for name in self.COMMANDS:
            with self.subTest(name=name):
                for args in ([name, "--help"], ["help", name]):
                    proc = run_tool(*args)
                    self.assertEqual(proc.returncode, 0)
                    self.assertTrue(proc.stdout.startswith(b"usage: vncdrive " + name.encode()))
        overview = run_tool("--help")
        self.assertEqual(overview.returncode, 0)
        for name in self.COMMANDS:
            self.assertIn(name.encode(), overview.stdout)

    def test_argument_errors(self):
        cases = [([], "usage: vncdrive COMMAND"),
                 (["paint"], "unknown command 'paint'"),
                 (["move", "h", "1"], "missing arguments (see: vncdrive move --help)"),
                 (["move", "h", "1", "2", "3"], "unexpected argument '3'"),
                 (["move", "h", "1", "2", "--speed", "3"], "unknown option --speed"),
                 (["move", "h", "1", "2", "--timeout"], "option --timeout needs a value"),
                 (["move", "h", "70000", "2"], "invalid x '70000'"),
                 (["click", "h", "1", "2", "--button", "9"], "invalid button '9'"),
                 (["type", "h", "x", "--delay", "-1"], "invalid delay '-1'"),
                 (["key", "h", "ctrl-bogus"], "unknown key 'bogus'"),
                 (["key", "h"], "missing arguments"),
                 (["clipboard", "copy", "h"], "clipboard wants 'get' or 'set'"),
                 (["clipboard", "set", "h"], "missing arguments"),
                 (["wait-stable", "h", "soon"], "invalid number of seconds 'soon'"),
                 (["move", "h", "1", "2", "--timeout", "-3"], "invalid time-out '-3'"),
                 (["serve", "--port", "70000"], "invalid port '70000'"),
                 (["do", "h"], "missing arguments (see: vncdrive do --help)"),
                 (["do", "h", "type"], "step 1: missing arguments in step 'type'"),
                 (["wait-image", "h", "/nonexistent.png"], "cannot read PNG /nonexistent.png"),
                 (["wait-image", "h", "x.png", "--tolerance", "256"], "invalid tolerance"),
                 (["type", "h", "tab\\"], "lone backslash"),
                 (["info", "h", "extra"], "unexpected argument 'extra'"),
                 (["info", "h", "--encoding", "hextile"], "--encoding must be zrle or tight"),
                 (["info", "h", "--jpeg", "10"], "--jpeg must be a level from 0 to 9"),
                 (["info", "h", "--encoding", "zrle", "--compress", "1"],
                  "--jpeg and --compress go with --encoding tight")]
        for args, message in cases:
            with self.subTest(args=args):
                proc = run_tool(*args)
                self.assertEqual(proc.returncode, EXIT_USAGE, proc.stderr)
                self.assertIn(message, proc.stderr)

    def test_version(self):
        proc = run_tool("--version")
        self.assertEqual((proc.returncode, proc.stdout), (0, b"vncdrive 1.4.0\n"))


if __name__ == "__main__":
    unittest.main()

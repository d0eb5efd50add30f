"""The library's loopback test server: one per process, on 127.0.0.1, one connection at a time."""

from __future__ import annotations

import ctypes
import json
import socket
import time
from typing import Any, Dict, List, Optional, Union

from . import _native
from ._native import lib
from .errors import VncError

MODES: Dict[str, int] = {
    "normal": 0,
    "bad-encoding": 1,
    "rre-overflow": 2,
    "huge-cut-text": 3,
    "zero-size": 4,
    "truncated-raw": 5,
}

_EVENTS_BUFFER_SIZE = 10242  # the longest record the server can export, with its NUL


def free_loopback_port() -> int:
    """A TCP port on 127.0.0.1 that was free a moment ago: for a connection that nothing is to
    accept (TestServer() picks a free port of its own)."""
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def set_mode(mode: Union[str, int]) -> None:
    """Chooses the scripted behaviour of the next connections, by name (see MODES) or number."""
    number = MODES.get(mode, mode) if isinstance(mode, str) else mode
    if not isinstance(number, int) or lib.vnc_test_server_set_mode(number) != 0:
        raise ValueError("unknown test server mode %r (modes: %s)" % (mode, ", ".join(MODES)))


def take_events() -> List[Dict[str, Any]]:
    """The key and pointer events recorded since the last call, as a list of dicts such as
    {"t": "key", "ks": 97, "d": 1} or {"t": "ptr", "x": 10, "y": 20, "b": 1}."""
    buf = ctypes.create_string_buffer(_EVENTS_BUFFER_SIZE)
    n = lib.vnc_test_server_get_events(buf, _EVENTS_BUFFER_SIZE)
    if n < 0:
        raise VncError("take_events", "cannot export the recorded events")
    return json.loads(buf.value[:n].decode())


class TestServer:
    """Starts the test server (port 0 picks a free port) and stops it on close() or at the end
    of a with block. Starting another one stops this one, and this one's close() then stops the
    other: there is one per process."""

    __test__ = False  # not a test case, whatever test runners guess from the name

    def __init__(self, port: int = 0, password: Optional[str] = None,
                 mode: Union[str, int, None] = None) -> None:
        if mode is not None:
            set_mode(mode)
        pw = password.encode("utf-8") if password else None
        if lib.vnc_test_server_start(port, pw) != 0:
            raise VncError("test server", "cannot listen on 127.0.0.1 port %s" %
                           (port if port else "(any free port)"))
        self.port: int = lib.vnc_test_server_port()
        self._running = True
        self._pending: List[Dict[str, Any]] = []

    def close(self) -> None:
        if self._running:
            self._running = False
            lib.vnc_test_server_stop()

    def __enter__(self) -> "TestServer":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def wait_for_events(self, count: int, timeout: float) -> List[Dict[str, Any]]:
        """Waits until at least count events were recorded since the last call, then returns
        them all; returns what there is when timeout seconds pass first."""
        deadline = time.monotonic() + timeout
        while True:
            self._pending += take_events()
            if len(self._pending) >= count or time.monotonic() >= deadline:
                events, self._pending = self._pending, []
                return events
            time.sleep(0.005)

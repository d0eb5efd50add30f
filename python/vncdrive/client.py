"""The VNC client: connection, screen, input and clipboard over the library's C interface."""

from __future__ import annotations

import ctypes
import time
from typing import Any, NamedTuple, Optional, Sequence, Tuple, Union

from . import _native
from . import keys as _keys
from . import png as _png
from ._native import lib
from .errors import VncError
from .framebuffer import Framebuffer, screenshot_array, screenshot_image

STATUS_DISCONNECTED, STATUS_CONNECTING, STATUS_CONNECTED, STATUS_ERROR = 0, 1, 2, -1

# Opt-in protocol extensions (Client.features), as in the C header.
FEATURE_CURSOR = 0x01
FEATURE_EXTENDED_CLIPBOARD = 0x02
FEATURE_QEMU_KEYS = 0x04
FEATURE_DESKTOP_RESIZE = 0x08
FEATURE_TIGHT = 0x10
FEATURE_TIGHT_JPEG = 0x20

# The server's answers to request_desktop_size, as in the C header.
RESIZE_OK, RESIZE_PROHIBITED, RESIZE_OUT_OF_RESOURCES, RESIZE_INVALID_LAYOUT = 0, 1, 2, 3
RESIZE_FORWARDED = 4
# Security types and VeNCrypt sub-types (Client.set_security), as in the C header.
SECURITY_NONE = 1
SECURITY_VNC_AUTH = 2
SECURITY_VENCRYPT = 19
SECURITY_TLS_NONE = 257
SECURITY_TLS_VNC = 258
SECURITY_TLS_PLAIN = 259
SECURITY_X509_NONE = 260
SECURITY_X509_VNC = 261
SECURITY_X509_PLAIN = 262

_POLL_S = 0.005
_STABLE_POLL_S = 0.02


class Rect(NamedTuple):
    x: int
    y: int
    width: int
    height: int


class Screen(NamedTuple):
    """One screen (monitor) of the layout the server reports, inside its framebuffer."""

    id: int
    x: int
    y: int
    width: int
    height: int
    flags: int


class _CScreen(ctypes.Structure):
    _fields_ = [("id", ctypes.c_uint32), ("x", ctypes.c_int32), ("y", ctypes.c_int32),
                ("width", ctypes.c_int32), ("height", ctypes.c_int32), ("flags", ctypes.c_uint32)]


class Screenshot(NamedTuple):
    """Pixels of a screen area, row after row, 4 bytes each: blue, green, red and an unused
    byte (the library's 0xXXRRGGBB words in little-endian order)."""

    x: int
    y: int
    width: int
    height: int
    pixels: bytes

    def pixel(self, x: int, y: int) -> Tuple[int, int, int]:
        """(red, green, blue) of the pixel at (x, y) of this area."""
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError("pixel (%d, %d) outside the %dx%d area" % (x, y, self.width,
                                                                        self.height))
        i = (y * self.width + x) * 4
        b, g, r = self.pixels[i:i + 3]
        return (r, g, b)

    def rgb(self) -> bytes:
        """The pixels as 3 bytes each, red, green and blue."""
        out = bytearray(self.width * self.height * 3)
        out[0::3] = self.pixels[2::4]
        out[1::3] = self.pixels[1::4]
        out[2::3] = self.pixels[0::4]
        return bytes(out)

    def to_array(self) -> Any:
        """The pixels as a read-only (height, width, 4) NumPy uint8 array, blue, green, red,
        unused, sharing this screenshot's bytes (needs NumPy)."""
        return screenshot_array(self.pixels, self.width, self.height)

    def to_image(self) -> Any:
        """The area as a Pillow RGB image (needs Pillow)."""
        return screenshot_image(self.pixels, self.width, self.height)


class Cursor(NamedTuple):
    """The pointer's shape: width * height pixels, 4 bytes each, blue, green, red and alpha
    (the library's 0xAARRGGBB words in little-endian order); alpha is 255 where the pointer is
    drawn and 0 (the whole pixel 0) where it is transparent. (hot_x, hot_y) is the pixel that
    sits at the pointer's position. 0 x 0 when the server hides the pointer."""

    width: int
    height: int
    hot_x: int
    hot_y: int
    pixels: bytes

    def pixel(self, x: int, y: int) -> Tuple[int, int, int, int]:
        """(red, green, blue, alpha) of the shape's pixel at (x, y)."""
        if not (0 <= x < self.width and 0 <= y < self.height):
            raise IndexError("pixel (%d, %d) outside the %dx%d shape" % (x, y, self.width,
                                                                         self.height))
        i = (y * self.width + x) * 4
        b, g, r, a = self.pixels[i:i + 4]
        return (r, g, b, a)


def paint_cursor(shot: Screenshot, cursor: Cursor, position: Tuple[int, int]) -> Screenshot:
    """shot with cursor painted in, its hotspot at the screen position (x, y), clipped to the
    screenshot's area (alpha blended; the library's shapes are opaque or transparent)."""
    out = bytearray(shot.pixels)
    left = position[0] - cursor.hot_x - shot.x
    top = position[1] - cursor.hot_y - shot.y
    for cy in range(max(0, -top), min(cursor.height, shot.height - top)):
        for cx in range(max(0, -left), min(cursor.width, shot.width - left)):
            i = (cy * cursor.width + cx) * 4
            a = cursor.pixels[i + 3]
            if a == 0:
                continue
            o = ((top + cy) * shot.width + left + cx) * 4
            for k in range(3):
                out[o + k] = (cursor.pixels[i + k] * a + out[o + k] * (255 - a) + 127) // 255
    return shot._replace(pixels=bytes(out))


class _ServerInfo(ctypes.Structure):
    _fields_ = [
        ("size", ctypes.c_int32),
        ("greeting", ctypes.c_char * 13),
        ("version_minor", ctypes.c_int32),
        ("security_type_count", ctypes.c_int32),
        ("security_types", ctypes.c_uint8 * 255),
        ("security_type", ctypes.c_int32),
        ("width", ctypes.c_int32),
        ("height", ctypes.c_int32),
        ("bits_per_pixel", ctypes.c_int32),
        ("depth", ctypes.c_int32),
        ("big_endian", ctypes.c_int32),
        ("true_colour", ctypes.c_int32),
        ("red_max", ctypes.c_int32),
        ("green_max", ctypes.c_int32),
        ("blue_max", ctypes.c_int32),
        ("red_shift", ctypes.c_int32),
        ("green_shift", ctypes.c_int32),
        ("blue_shift", ctypes.c_int32),
        ("desktop_name", ctypes.c_char * 128),
        ("vencrypt_version_major", ctypes.c_int32),
        ("vencrypt_version_minor", ctypes.c_int32),
        ("vencrypt_subtype_count", ctypes.c_int32),
        ("vencrypt_subtypes", ctypes.c_uint32 * 255),
        ("vencrypt_subtype", ctypes.c_uint32),
        ("tls_session", ctypes.c_char * 128),
    ]


class ServerInfo(NamedTuple):
    """What the server said in the last handshake, as far as it got (Client.server_info)."""

    greeting: str
    version_minor: int
    security_types: Tuple[int, ...]  # offered (3.3: the one the server chose)
    security_type: int  # used; 0 before the choice
    width: int
    height: int
    desktop_name: str
    vencrypt_version: Tuple[int, int]  # (0, 0) unless VeNCrypt was chosen
    vencrypt_subtypes: Tuple[int, ...]  # the sub-types the server lists
    vencrypt_subtype: int  # used; 0 before the choice
    tls_session: str  # protocol, key exchange and cipher; "" without TLS


def _c_port(port: int) -> int:
    """The port as the C int the library takes. ctypes would cut a larger number to 32 bits (and
    so to another port); -1 lets the library refuse it with its own text instead."""
    return port if -2**31 <= port < 2**31 else -1


class Client:
    """One client handle; use it as a context manager, or call close()."""

    def __init__(self) -> None:
        self._handle: Optional[int] = None
        self._scancode_typing = False
        self._handle = lib.vnc_create()
        if not self._handle:
            raise VncError("create", _native.last_error() or "out of memory")

    # -- lifetime

    def close(self) -> None:
        """Disconnects and frees the handle; further calls raise VncError (status, connected
        and scancode_typing then read DISCONNECTED, False and the last setting)."""
        handle, self._handle = self._handle, None
        if handle:
            lib.vnc_destroy(handle)

    def __enter__(self) -> "Client":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __del__(self) -> None:
        self.close()

    def _h(self, operation: str) -> int:
        if not self._handle:
            raise VncError(operation, "the client is closed")
        return self._handle

    # -- connection

    def connect(self, host: str, port: int = 5900, password: Optional[str] = None) -> None:
        """Connects and runs the whole handshake; blocks until it is done or has failed."""
        handle = self._h("connect")
        port = int(port)
        pw = password.encode("utf-8") if password else None
        if lib.vnc_connect(handle, host.encode(), _c_port(port), pw) != 0:
            raise VncError("connect to %s port %d" % (host, port), _keys.client_error(handle))

    def disconnect(self) -> None:
        lib.vnc_disconnect(self._h("disconnect"))

    @property
    def features(self) -> int:
        """The extensions (FEATURE_* ORed) the next connect announces; none by default."""
        return lib.vnc_get_features(self._h("features"))

    @features.setter
    def features(self, flags: int) -> None:
        handle = self._h("features")
        if lib.vnc_set_features(handle, int(flags)) != 0:
            raise VncError("features", _keys.client_error(handle))

    def set_tight_levels(self, compress_level: int = -1, jpeg_quality: int = 8) -> None:
        """Tight's hints for the next connect: zlib effort 0..9 and JPEG quality 0..9 (the
        quality only with FEATURE_TIGHT_JPEG); -1 leaves either unannounced."""
        handle = self._h("set_tight_levels")
        if lib.vnc_set_tight_levels(handle, int(compress_level), int(jpeg_quality)) != 0:
            raise VncError("set_tight_levels", _keys.client_error(handle))

    @property
    def server_features(self) -> int:
        """The announced extensions the server has shown it speaks on this connection."""
        return lib.vnc_get_server_features(self._h("server_features"))

    def set_security(self, types: Sequence[int] = ()) -> None:
        """The security types the next connect accepts, in order of preference: SECURITY_NONE,
        SECURITY_VNC_AUTH and the SECURITY_TLS_* / SECURITY_X509_* sub-types of VeNCrypt. An empty
        list (the default) keeps the choice of None or VNC Authentication."""
        handle = self._h("set_security")
        values = (ctypes.c_int32 * max(1, len(types)))(*[int(t) for t in types])
        if lib.vnc_set_security_types(handle, values, len(types)) != 0:
            raise VncError("set_security", _keys.client_error(handle))

    @property
    def security(self) -> Tuple[int, ...]:
        """The security types chosen with set_security; () for the default."""
        values = (ctypes.c_int32 * 16)()
        n = lib.vnc_get_security_types(self._h("security"), values, 16)
        return tuple(values[:max(0, n)])

    def set_credentials(self, user: Optional[str], password: Optional[str] = None) -> None:
        """The user name and password of the Plain sub-types; password None sends connect()'s.
        The library keeps copies and overwrites them once done with them."""
        handle = self._h("set_credentials")
        if lib.vnc_set_credentials(handle, user.encode("utf-8") if user is not None else None,
                                   password.encode("utf-8") if password is not None else None):
            raise VncError("set_credentials", _keys.client_error(handle))

    def set_tls_options(self, ca_file: Optional[str] = None, server_name: Optional[str] = None,
                        allow_anonymous: bool = False) -> None:
        """The authorities trusted for the X509 sub-types (a PEM file; None: the system's), the
        name the server's certificate must carry (None: connect()'s host), and whether the
        anonymous TLS_* sub-types may be used."""
        handle = self._h("set_tls_options")
        if lib.vnc_set_tls_options(handle, ca_file.encode() if ca_file else None,
                                   server_name.encode() if server_name else None,
                                   1 if allow_anonymous else 0) != 0:
            raise VncError("set_tls_options", _keys.client_error(handle))

    def probe_security(self, host: str, port: int = 5900) -> ServerInfo:
        """Reads what security the server offers (VeNCrypt's sub-types included) without
        authenticating, then closes."""
        handle = self._h("probe_security")
        port = int(port)
        if lib.vnc_probe_security(handle, host.encode(), _c_port(port)) != 0:
            raise VncError("probe %s port %d" % (host, port), _keys.client_error(handle))
        info = self.server_info()
        assert info is not None
        return info

    def server_info(self) -> Optional[ServerInfo]:
        """What the server said in the last handshake, as far as it got; None before any."""
        raw = _ServerInfo()
        raw.size = ctypes.sizeof(raw)
        if lib.vnc_get_server_info(self._h("server_info"), ctypes.byref(raw)) != 0:
            return None
        text = lambda b: b.decode("utf-8", "replace")  # noqa: E731
        return ServerInfo(
            greeting=text(raw.greeting), version_minor=raw.version_minor,
            security_types=tuple(raw.security_types[:raw.security_type_count]),
            security_type=raw.security_type, width=raw.width, height=raw.height,
            desktop_name=text(raw.desktop_name),
            vencrypt_version=(raw.vencrypt_version_major, raw.vencrypt_version_minor),
            vencrypt_subtypes=tuple(raw.vencrypt_subtypes[:raw.vencrypt_subtype_count]),
            vencrypt_subtype=raw.vencrypt_subtype, tls_session=text(raw.tls_session))

    def sync(self, timeout: float = 10.0) -> None:
        """Returns once the server has answered a request sent after all earlier input, so that
        the input is known to have reached it; VncError at the time-out or when not connected."""
        _keys._need("vnc_sync")
        handle = self._h("sync")
        if lib.vnc_sync(handle, max(0, min(int(timeout * 1000), 2**31 - 1))) != 0:
            raise VncError("sync", _keys.client_error(handle))

    @property
    def status(self) -> int:
        return lib.vnc_get_status(self._handle) if self._handle else STATUS_DISCONNECTED

    @property
    def connected(self) -> bool:
        return self.status == STATUS_CONNECTED

    def check_connection(self, operation: str = "connection") -> None:
        """Raises VncError with the library's text when the connection has ended on a failure."""
        if self.status == STATUS_ERROR:
            raise VncError(operation, _keys.client_error(self._handle))
        if not self.connected:
            raise VncError(operation, "not connected")

    # -- screen

    def dimensions(self) -> Tuple[int, int]:
        w, h = ctypes.c_int(), ctypes.c_int()
        lib.vnc_get_dimensions(self._h("dimensions"), ctypes.byref(w), ctypes.byref(h))
        return (w.value, h.value)

    def take_dirty_rect(self) -> Optional[Rect]:
        """The area changed since the last call, once; None when nothing changed."""
        v = [ctypes.c_int() for _ in range(4)]
        if lib.vnc_get_dirty_rect(self._h("take_dirty_rect"), *map(ctypes.byref, v)) != 1:
            return None
        return Rect(*(c.value for c in v))

    def screenshot(self, region: Optional[Tuple[int, int, int, int]] = None,
                   cursor: bool = False) -> Screenshot:
        """Copies the screen, or the area region = (x, y, width, height), which must lie inside
        it. The framebuffer lock is held only while copying. With cursor true the pointer's
        shape (see cursor()) is painted in at the pointer's position; without a shape from the
        server the screen is left as the server sent it (a server that does not send shapes
        paints the pointer itself), and with a shape but no position known VncError is raised."""
        shot = self._copy_screen(region)
        if cursor:
            shape = self.cursor()
            if shape is not None and shape.width > 0:
                at = self.pointer_position()
                if at is None:
                    raise VncError("screenshot", "the pointer's position is not known: move it "
                                   "with send_pointer first")
                shot = paint_cursor(shot, shape, at)
        return shot

    def _copy_screen(self, region: Optional[Tuple[int, int, int, int]]) -> Screenshot:
        handle = self._h("screenshot")
        pixels, stride = _native._U32P(), ctypes.c_int()
        width, height = ctypes.c_int(), ctypes.c_int()
        lib.vnc_lock_framebuffer(handle, ctypes.byref(pixels), ctypes.byref(stride),
                                 ctypes.byref(width), ctypes.byref(height))
        try:  # the lock is held on return whatever the result
            if not pixels:
                raise VncError("screenshot", "no framebuffer yet (not connected)")
            w, h = width.value, height.value
            x, y, rw, rh = region if region is not None else (0, 0, w, h)
            if rw <= 0 or rh <= 0 or x < 0 or y < 0 or x + rw > w or y + rh > h:
                raise ValueError("region %r does not lie inside the %dx%d screen" %
                                 (tuple(region), w, h))
            base = ctypes.addressof(pixels.contents)
            s = stride.value
            if x == 0 and rw == w:
                data = ctypes.string_at(base + y * s, rh * s)
            else:
                data = b"".join(ctypes.string_at(base + (y + r) * s + x * 4, rw * 4)
                                for r in range(rh))
        finally:
            lib.vnc_unlock_framebuffer(handle)
        return Screenshot(x, y, rw, rh, data)

    def cursor(self) -> Optional[Cursor]:
        """The last pointer shape the server sent, or None before one has arrived (the feature
        FEATURE_CURSOR is off, or the server does not speak it). A shape of width 0 means that
        the client is not to draw the pointer: the server hides it or paints it itself."""
        handle = self._h("cursor")
        while True:
            v = [ctypes.c_int() for _ in range(4)]
            if lib.vnc_get_cursor(handle, None, 0, *map(ctypes.byref, v)) != 0:
                return None
            n = v[0].value * v[1].value
            buf = (ctypes.c_uint32 * max(n, 1))()
            # A larger shape may arrive between the two calls: then ask again.
            if lib.vnc_get_cursor(handle, buf, n, *map(ctypes.byref, v)) == 0:
                n = v[0].value * v[1].value
                return Cursor(v[0].value, v[1].value, v[2].value, v[3].value,
                              ctypes.string_at(buf, n * 4))

    def pointer_position(self) -> Optional[Tuple[int, int]]:
        """Where the last send_pointer of this connection put the pointer, or None before one
        (servers do not report moves made at their side)."""
        x, y = ctypes.c_int(), ctypes.c_int()
        if lib.vnc_get_pointer_position(self._h("pointer_position"), ctypes.byref(x),
                                        ctypes.byref(y)) != 0:
            return None
        return (x.value, y.value)

    def framebuffer(self) -> Framebuffer:
        """The live framebuffer without a copy, locked for the length of a with block:

            with client.framebuffer() as fb:
                fb.pixels[y, x]   # memoryview; fb.array() for NumPy, fb.image() for Pillow
        """
        return Framebuffer(self._h("framebuffer"))

    def wait_for_change(self, timeout: float) -> Optional[Rect]:
        """Waits up to timeout seconds for a change of the screen and returns its area, or None
        when nothing changed in time. Raises VncError when the connection ends."""
        deadline = time.monotonic() + timeout
        while True:
            rect = self.take_dirty_rect()
            if rect is not None:
                return rect
            self.check_connection("wait_for_change")
            if time.monotonic() >= deadline:
                return None
            time.sleep(_POLL_S)

    def wait_until_stable(self, seconds: float, timeout: float) -> float:
        """Returns, with the time it waited, once no pixel has changed for seconds (counted from
        this call); updates that repaint the same pixels are no change. Raises TimeoutError when
        that does not happen within timeout seconds."""
        start = time.monotonic()
        reference = self.screenshot()
        last_change = start
        while True:
            rect = self.take_dirty_rect()
            if rect is not None:
                current = self.screenshot()
                if (current.width, current.height) != (reference.width, reference.height):
                    changed = True
                else:
                    row = current.width * 4
                    x0, x1 = rect.x * 4, min(rect.x + rect.width, current.width) * 4
                    changed = any(
                        current.pixels[r * row + x0:r * row + x1] !=
                        reference.pixels[r * row + x0:r * row + x1]
                        for r in range(rect.y, min(rect.y + rect.height, current.height)))
                if changed:
                    last_change = time.monotonic()
                reference = current
            self.check_connection("wait_until_stable")
            now = time.monotonic()
            if now - last_change >= seconds:
                return now - start
            if now - start >= timeout:
                raise TimeoutError("the screen did not stay unchanged for %g s within %g s" %
                                   (seconds, timeout))
            time.sleep(_STABLE_POLL_S)

    # -- input

    def _sent(self, result: int, operation: str) -> None:
        if result != 0:
            self.check_connection(operation)
            raise VncError(operation, "the connection failed while sending")

    def send_pointer(self, x: int, y: int, buttons: int = 0) -> None:
        self._sent(lib.vnc_send_pointer(self._h("send_pointer"), x, y, buttons), "send_pointer")

    def click(self, x: int, y: int, button: int = 1) -> None:
        """Moves to (x, y), then presses and releases button (1 left, 2 middle, 3 right)."""
        if not 1 <= button <= 8:
            raise ValueError("button must be 1 to 8")
        for mask in (0, 1 << (button - 1), 0):
            self.send_pointer(x, y, mask)

    def send_key(self, keysym: int, down: bool) -> None:
        self._sent(lib.vnc_send_key(self._h("send_key"), keysym, 1 if down else 0), "send_key")

    def press_key(self, keysym: int) -> None:
        """A press and its release."""
        self.send_key(keysym, True)
        self.send_key(keysym, False)

    def send_key_scancode(self, keysym: int, scancode: int, down: bool) -> None:
        """A key as its keysym and XT scancode (QEMU Extended Key Event; see
        scancode_from_keysym), once the server has acknowledged scancodes (server_features has
        FEATURE_QEMU_KEYS); VncError otherwise."""
        _keys._need("vnc_send_key_scancode")
        handle = self._h("send_key_scancode")
        if lib.vnc_send_key_scancode(handle, keysym, scancode, 1 if down else 0) != 0:
            raise VncError("send_key_scancode", _keys.client_error(handle))

    @property
    def scancode_typing(self) -> bool:
        """While True, type_text and key_combo send the US keyboard's scancodes (with Shift where
        a character needs it) and fail while the server has not acknowledged scancodes."""
        return self._scancode_typing

    @scancode_typing.setter
    def scancode_typing(self, on: bool) -> None:
        _keys._need("vnc_set_scancode_typing")
        lib.vnc_set_scancode_typing(self._h("scancode_typing"), 1 if on else 0)
        self._scancode_typing = bool(on)

    def release_all_keys(self) -> int:
        """Releases every key still held (modifiers last); returns how many were released."""
        return lib.vnc_release_all_keys(self._h("release_all_keys"))

    def type_text(self, text: str) -> int:
        """Types text as key presses (a line feed as Return); returns the characters typed."""
        if "\0" in text:
            raise ValueError("text contains a NUL character")
        typed = lib.vnc_type_text(self._h("type_text"), text.encode("utf-8"))
        if typed < 0:
            self.check_connection("type_text")
            raise VncError("type_text", _keys.client_error(self._handle))
        return typed

    # -- screen layout

    def screen_layout(self) -> "list[Screen]":
        """The screens of the layout the server reported last (FEATURE_DESKTOP_RESIZE); [] before
        it reported one."""
        _keys._need("vnc_get_screen_layout")
        handle = self._h("screen_layout")
        while True:
            n = lib.vnc_get_screen_layout(handle, None, 0)
            buf = (_CScreen * max(n, 1))()
            got = lib.vnc_get_screen_layout(handle, buf, max(n, 0))
            if got <= n:  # the layout may have grown between the two calls
                return [Screen(s.id, s.x, s.y, s.width, s.height, s.flags) for s in buf[:got]]

    def request_desktop_size(self, width: int, height: int, timeout: float = 10.0) -> int:
        """Asks the server for a new framebuffer size and returns its answer: RESIZE_OK (the
        framebuffer has the new size) or its reason for refusing (RESIZE_PROHIBITED, ...).
        VncError when it cannot be asked (the server has reported no layout) or at the
        time-out."""
        _keys._need("vnc_request_desktop_size")
        handle = self._h("request_desktop_size")
        status = lib.vnc_request_desktop_size(handle, int(width), int(height),
                                              max(0, min(int(timeout * 1000), 2**31 - 1)))
        if status < 0:
            raise VncError("request_desktop_size", _keys.client_error(handle))
        return status

    # -- clipboard

    def send_clipboard(self, text: Union[str, bytes], lossy: bool = False) -> int:
        """Puts text on the server's clipboard. A str goes as UTF-8 when the server speaks the
        Extended Clipboard (FEATURE_EXTENDED_CLIPBOARD in features), else as Latin-1: then
        ValueError names a character outside Latin-1, or with lossy each such character is sent
        as '?'. Returns the number of characters sent as '?'. bytes are sent as they are, as
        Latin-1 cut text."""
        handle = self._h("send_clipboard")
        if isinstance(text, str) and "\0" not in text and "vnc_send_clipboard_utf8" not in \
                _keys._MISSING:
            data = text.encode("utf-8", "surrogatepass")
            sent = lib.vnc_send_clipboard_utf8(handle, data, len(data), 0 if lossy else 1)
            if sent >= 0:
                return sent
            self.check_connection("send_clipboard")
            reason = _keys.client_error(handle)
            bad = next((ch for ch in text if ord(ch) > 0xFF), None)
            if reason == "Clipboard text outside Latin-1" and bad is not None:
                raise ValueError("character U+%04X (%r) is outside Latin-1, which is all that "
                                 "the RFB clipboard can carry" % (ord(bad), bad))
            if reason.startswith("Invalid UTF-8"):
                raise ValueError("text is not valid Unicode (a lone surrogate)")
            raise VncError("send_clipboard", reason)
        if isinstance(text, str):
            try:
                data = text.encode("latin-1")
            except UnicodeEncodeError as e:
                bad = text[e.start]
                raise ValueError("character U+%04X (%r) is outside Latin-1, which is all that "
                                 "the RFB clipboard can carry" % (ord(bad), bad)) from None
        else:
            data = bytes(text)
        self._sent(lib.vnc_send_client_cut_text(handle, data, len(data)), "send_clipboard")
        return 0

    def clipboard_bytes(self) -> bytes:
        """The last clipboard text from the server as it came (Latin-1); b"" before any. Text
        that came as UTF-8 reads here as Latin-1, '?' for each character outside it."""
        handle = self._h("clipboard")
        while True:
            n = lib.vnc_get_clipboard_text(handle, None, 0)
            if n <= 0:
                return b""
            buf = ctypes.create_string_buffer(n + 1)
            got = lib.vnc_get_clipboard_text(handle, buf, n + 1)
            # A longer text may have arrived between the two calls: ask again for all of it.
            if got == n and lib.vnc_get_clipboard_text(handle, None, 0) == n:
                return buf.raw[:got]

    def clipboard(self) -> str:
        """The last clipboard text from the server, "" before any: UTF-8 text as it came (LF
        line ends), Latin-1 text converted."""
        if "vnc_get_clipboard_utf8" in _keys._MISSING:
            return self.clipboard_bytes().decode("latin-1")
        handle = self._h("clipboard")
        while True:
            serial = lib.vnc_get_clipboard_serial(handle)
            n = lib.vnc_get_clipboard_utf8(handle, None, 0)
            if n <= 0:
                return ""
            buf = ctypes.create_string_buffer(n + 1)
            got = lib.vnc_get_clipboard_utf8(handle, buf, n + 1)
            # A new text may have arrived between the calls: read it again, whole.
            if got == n and lib.vnc_get_clipboard_serial(handle) == serial:
                return buf.raw[:got].decode("utf-8")

    @property
    def clipboard_serial(self) -> int:
        """Counts the clipboard texts received from the server; changes when a new one arrives."""
        _keys._need("vnc_get_clipboard_serial")
        return lib.vnc_get_clipboard_serial(self._h("clipboard_serial"))

    def request_clipboard(self, timeout: float = 10.0) -> bool:
        """Asks the server for its current clipboard text and waits for it: True once it is
        stored (clipboard() reads it), False when the Extended Clipboard is not in use on this
        connection (not in features, or the server does not speak it). VncError at the time-out
        or when the connection ends. A timeout of 0 waits for no answer: True once the request is
        sent (VncError when the server has not yet shown whether it speaks the extension)."""
        _keys._need("vnc_request_clipboard")
        handle = self._h("request_clipboard")
        r = lib.vnc_request_clipboard(handle, max(0, min(int(timeout * 1000), 2**31 - 1)))
        if r < 0:
            raise VncError("request_clipboard", _keys.client_error(handle))
        return r == 0

    # -- session helpers: what `vncdrive do` steps do

    def key_combo(self, *combos: str) -> None:
        """Presses each combination such as "ctrl+shift+t", "shift-a" (Shift and A), "Page_Down"
        or "alt-f4": keys in order, released in reverse. All are checked first: ValueError
        names a bad one and nothing is sent."""
        for combo in combos:
            _keys.check_key_combo(combo)
        handle = self._h("key_combo")
        for combo in combos:
            if lib.vnc_send_key_combo(handle, combo.encode("utf-8")) != 0:
                self.check_connection("key_combo")
                raise VncError("key_combo", _keys.client_error(handle))

    def double_click(self, x: int, y: int, button: int = 1) -> None:
        """Moves to (x, y) and clicks button twice."""
        self.click(x, y, button)
        mask = 1 << (button - 1)
        self.send_pointer(x, y, mask)
        self.send_pointer(x, y, 0)

    def drag(self, x1: int, y1: int, x2: int, y2: int, button: int = 1, moves: int = 8,
             interval: float = 0.015) -> None:
        """Presses button at (x1, y1), moves to (x2, y2) in moves steps interval seconds apart
        (so that the server's applications see motion), and releases it there."""
        if not 1 <= button <= 8 or moves < 1:
            raise ValueError("button must be 1 to 8 and moves at least 1")
        mask = 1 << (button - 1)
        self.send_pointer(x1, y1, 0)
        self.send_pointer(x1, y1, mask)
        for i in range(1, moves + 1):
            time.sleep(interval)
            self.send_pointer(x1 + (x2 - x1) * i // moves, y1 + (y2 - y1) * i // moves, mask)
        self.send_pointer(x2, y2, 0)

    def scroll(self, x: int, y: int, direction: str = "down", clicks: int = 1) -> None:
        """Turns the wheel at (x, y) by clicks: buttons 4 (up) and 5 (down)."""
        if direction not in ("up", "down") or clicks < 1:
            raise ValueError("direction must be 'up' or 'down' and clicks at least 1")
        mask = 1 << (3 if direction == "up" else 4)
        self.send_pointer(x, y, 0)
        for _ in range(clicks):
            self.send_pointer(x, y, mask)
            self.send_pointer(x, y, 0)

    def type_with_delay(self, text: str, delay: float) -> int:
        """Types text one character at a time, delay seconds apart; returns the characters
        typed."""
        typed = 0
        for i, ch in enumerate(text):
            if i and delay > 0:
                time.sleep(delay)
            typed += self.type_text(ch)
        return typed

    def save_png(self, path: str, region: Optional[Tuple[int, int, int, int]] = None,
                 cursor: bool = False) -> Screenshot:
        """Writes the screen, or region, to path as an RGB PNG and returns the screenshot; cursor
        as for screenshot()."""
        shot = self.screenshot(region, cursor)
        data = _png.encode_png(shot.width, shot.height, shot.rgb())
        with open(path, "wb") as f:
            f.write(data)
        return shot

    def find_image(self, image: Union[str, "_png.RgbImage", Screenshot],
                   region: Optional[Tuple[int, int, int, int]] = None,
                   tolerance: int = 0) -> Optional[Tuple[int, int]]:
        """Where image (a PNG path, an RgbImage or a Screenshot) shows on the screen or inside
        region: the top-left (x, y) of the first match in reading order, or None. With a
        tolerance each colour channel may differ by that much (a slower search)."""
        needle = _as_rgb_image(image)
        shot = self.screenshot(region)
        if needle.width > shot.width or needle.height > shot.height:
            return None
        hay, hs, ns = shot.rgb(), shot.width * 3, needle.width * 3
        rows = [needle.rgb[r * ns:(r + 1) * ns] for r in range(needle.height)]
        for y in range(shot.height - needle.height + 1):
            for x in _row_candidates(hay[y * hs:(y + 1) * hs], rows[0], needle.width,
                                     shot.width, tolerance):
                if all(_row_matches(hay, (y + r) * hs + x * 3, rows[r], tolerance)
                       for r in range(1, needle.height)):
                    return (shot.x + x, shot.y + y)
        return None

    def wait_for_image(self, image: Union[str, "_png.RgbImage", Screenshot],
                       region: Optional[Tuple[int, int, int, int]] = None, tolerance: int = 0,
                       timeout: float = 10.0) -> Tuple[int, int]:
        """Waits until find_image finds image and returns where; TimeoutError after timeout
        seconds, VncError when the connection ends."""
        needle = _as_rgb_image(image)
        deadline = time.monotonic() + timeout
        while True:
            self.take_dirty_rect()
            found = self.find_image(needle, region, tolerance)
            if found is not None:
                return found
            self.check_connection("wait_for_image")
            if time.monotonic() >= deadline:
                raise TimeoutError("the %dx%d picture did not appear within %g s" %
                                   (needle.width, needle.height, timeout))
            time.sleep(_STABLE_POLL_S)


def _as_rgb_image(image) -> "_png.RgbImage":
    if isinstance(image, Screenshot):
        return _png.RgbImage(image.width, image.height, image.rgb())
    if isinstance(image, _png.RgbImage):
        return image
    return _png.read_png(image)


def _row_matches(hay: bytes, at: int, row: bytes, tolerance: int) -> bool:
    if tolerance == 0:
        return hay[at:at + len(row)] == row
    return all(abs(a - b) <= tolerance for a, b in zip(hay[at:at + len(row)], row))


def _row_candidates(line: bytes, row: bytes, width: int, line_width: int, tolerance: int):
    """The x positions in line (RGB) where row may start."""
    if tolerance == 0:
        at = line.find(row)
        while at >= 0:
            if at % 3 == 0:
                yield at // 3
            at = line.find(row, at + 1)
        return
    for x in range(line_width - width + 1):
        if _row_matches(line, x * 3, row, tolerance):
            yield x

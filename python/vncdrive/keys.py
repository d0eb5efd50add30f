"""Key names and combinations through the library (libxkbcommon's keysym names and short
aliases), and the declarations of the newer C calls that the session helpers use."""

import ctypes
from typing import Optional, Tuple

from . import _native
from ._native import lib

_NEWER_PROTOTYPES = {
    "vnc_client_error": (ctypes.c_char_p, [ctypes.c_void_p]),
    "vnc_keysym_from_name": (ctypes.c_int32, [ctypes.c_char_p]),
    "vnc_send_key_combo": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p]),
    "vnc_sync": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int]),
    "vnc_send_key_scancode": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_uint32,
                                               ctypes.c_int]),
    "vnc_scancode_from_keysym": (ctypes.c_int32, [ctypes.c_uint32, ctypes.POINTER(ctypes.c_int)]),
    "vnc_set_scancode_typing": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int]),
    "vnc_get_screen_layout": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p, ctypes.c_int]),
    "vnc_request_desktop_size": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                                  ctypes.c_int]),
    "vnc_send_clipboard_utf8": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                                 ctypes.c_int]),
    "vnc_get_clipboard_utf8": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]),
    "vnc_get_clipboard_serial": (ctypes.c_int32, [ctypes.c_void_p]),
    "vnc_request_clipboard": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int]),
}
# An older libvncdrive without them still loads: only the calls that need them fail.
_MISSING = set()
for _name, (_restype, _argtypes) in _NEWER_PROTOTYPES.items():
    try:
        _fn = getattr(lib, _name)
    except AttributeError:
        _MISSING.add(_name)
        continue
    _fn.restype = _restype
    _fn.argtypes = _argtypes


def _need(name: str) -> None:
    if name in _MISSING:
        raise OSError("the loaded libvncdrive has no %s; a newer library is needed" % name)


def client_error(handle) -> str:
    """The handle's own last error text (a server's refusal reason included), else the most
    recent text of the process."""
    text = lib.vnc_client_error(handle) if handle and "vnc_client_error" not in _MISSING else None
    return text.decode("utf-8", "replace") if text else _native.last_error()


def keysym_from_name(name: str) -> int:
    """The keysym of an X keysym name ("Page_Down", "KP_Enter", "XF86AudioMute"), a short alias
    ("ctrl", "enter", "pgdn"), one character ("a", "é") or "0x" hex. ValueError for an unknown
    name, with the library's text."""
    _need("vnc_keysym_from_name")
    keysym = lib.vnc_keysym_from_name(name.encode("utf-8"))
    if keysym < 0:
        raise ValueError(_native.last_error())
    return keysym


def scancode_from_keysym(keysym: int) -> "Optional[Tuple[int, bool]]":
    """The key of a keysym on a US PC keyboard: (XT scancode, needs Shift), a 0xE0-prefixed code
    as 0x80 | code (Right is 0xCD); None for a keysym without a key."""
    _need("vnc_scancode_from_keysym")
    shift = ctypes.c_int()
    code = lib.vnc_scancode_from_keysym(keysym, ctypes.byref(shift))
    return None if code < 0 else (code, bool(shift.value))


def check_key_combo(combo: str) -> None:
    """Raises ValueError, with the library's text, unless combo is a valid combination such as
    "ctrl+shift+t" (only the last name may be an ordinary key)."""
    _need("vnc_send_key_combo")
    if lib.vnc_send_key_combo(None, combo.encode("utf-8")) != 0:
        raise ValueError(_native.last_error())

"""vncdrive: drive a VNC (RFB) server from Python, through the libvncdrive C library.

    import vncdrive
    with vncdrive.TestServer() as server, vncdrive.Client() as client:
        client.connect("127.0.0.1", server.port)
        client.wait_for_change(timeout=5)
        shot = client.screenshot((0, 0, 32, 32))

The library is found through the environment variable VNCDRIVE_LIBRARY (its path), next to this
package, or installed (libvncdrive.so.1 on the system's library path, or under this Python's
prefix or /usr/local).
"""

from ._native import lib as _lib
from .client import (FEATURE_CURSOR, FEATURE_DESKTOP_RESIZE, FEATURE_EXTENDED_CLIPBOARD,
                     FEATURE_QEMU_KEYS, FEATURE_TIGHT, FEATURE_TIGHT_JPEG, STATUS_CONNECTED,
                     STATUS_CONNECTING, STATUS_DISCONNECTED, STATUS_ERROR, Client, Cursor, Rect,
                     Screenshot, paint_cursor)
from .errors import VncError
from .framebuffer import Framebuffer
from .keys import check_key_combo, keysym_from_name
from .png import RgbImage, decode_png, encode_png, read_png
from .test_server import MODES, TestServer, free_loopback_port, set_mode, take_events

__all__ = ["Client", "Cursor", "paint_cursor", "Framebuffer", "Rect", "Screenshot", "VncError", "TestServer", "MODES",
           "set_mode", "take_events", "free_loopback_port", "version", "STATUS_CONNECTED",
           "STATUS_CONNECTING", "STATUS_DISCONNECTED", "STATUS_ERROR", "__version__",
           "keysym_from_name", "check_key_combo", "RgbImage", "decode_png", "encode_png",
           "read_png", "FEATURE_CURSOR", "FEATURE_EXTENDED_CLIPBOARD", "FEATURE_QEMU_KEYS",
           "FEATURE_DESKTOP_RESIZE", "FEATURE_TIGHT", "FEATURE_TIGHT_JPEG"]

# The package follows the library it binds; a test compares this with the CMake project.
__version__ = "1.4.0"


def version() -> str:
    """The library's version, such as "1.4.0"."""
    return _lib.vnc_version().decode()

"""Loads libvncdrive and declares the C functions that the package calls."""

from __future__ import annotations

import ctypes
import os
import sys
import sysconfig
from typing import Any, Dict, List, Tuple

LIBRARY_ENV = "VNCDRIVE_LIBRARY"
SONAME = "libvncdrive.so.1"

_U32P = ctypes.POINTER(ctypes.c_uint32)
_INTP = ctypes.POINTER(ctypes.c_int)

# name: (result type, argument types)
_PROTOTYPES: Dict[str, Tuple[Any, List[Any]]] = {
    "vnc_create": (ctypes.c_void_p, []),
    "vnc_destroy": (None, [ctypes.c_void_p]),
    "vnc_get_status": (ctypes.c_int32, [ctypes.c_void_p]),
    "vnc_last_error": (ctypes.c_char_p, []),
    "vnc_version": (ctypes.c_char_p, []),
    "vnc_connect": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int,
                                     ctypes.c_char_p]),
    "vnc_disconnect": (ctypes.c_int32, [ctypes.c_void_p]),
    "vnc_set_features": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32]),
    "vnc_get_features": (ctypes.c_int32, [ctypes.c_void_p]),
    "vnc_set_tight_levels": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int32, ctypes.c_int32]),
    "vnc_get_server_features": (ctypes.c_int32, [ctypes.c_void_p]),
    "vnc_set_security_types": (ctypes.c_int32, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int32),
                                                ctypes.c_int]),
    "vnc_get_security_types": (ctypes.c_int32, [ctypes.c_void_p, ctypes.POINTER(ctypes.c_int32),
                                                ctypes.c_int]),
    "vnc_set_credentials": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p]),
    "vnc_set_tls_options": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_char_p,
                                             ctypes.c_int]),
    "vnc_probe_security": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]),
    "vnc_get_server_info": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_void_p]),
    "vnc_get_dimensions": (ctypes.c_int32, [ctypes.c_void_p, _INTP, _INTP]),
    "vnc_lock_framebuffer": (ctypes.c_int32, [ctypes.c_void_p, ctypes.POINTER(_U32P), _INTP,
                                              _INTP, _INTP]),
    "vnc_unlock_framebuffer": (None, [ctypes.c_void_p]),
    "vnc_get_dirty_rect": (ctypes.c_int32, [ctypes.c_void_p, _INTP, _INTP, _INTP, _INTP]),
    "vnc_get_cursor": (ctypes.c_int32, [ctypes.c_void_p, _U32P, ctypes.c_int, _INTP, _INTP,
                                        _INTP, _INTP]),
    "vnc_get_pointer_position": (ctypes.c_int32, [ctypes.c_void_p, _INTP, _INTP]),
    "vnc_send_pointer": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_int, ctypes.c_int,
                                          ctypes.c_int]),
    "vnc_send_key": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_uint32, ctypes.c_int]),
    "vnc_release_all_keys": (ctypes.c_int32, [ctypes.c_void_p]),
    "vnc_type_text": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p]),
    "vnc_send_client_cut_text": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p,
                                                  ctypes.c_int]),
    "vnc_get_clipboard_text": (ctypes.c_int32, [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]),
    "vnc_test_server_start": (ctypes.c_int32, [ctypes.c_int, ctypes.c_char_p]),
    "vnc_test_server_stop": (ctypes.c_int32, []),
    "vnc_test_server_port": (ctypes.c_int32, []),
    "vnc_test_server_set_mode": (ctypes.c_int32, [ctypes.c_int]),
    "vnc_test_server_get_events": (ctypes.c_int32, [ctypes.c_char_p, ctypes.c_int]),
}


def _installed_dirs() -> List[str]:
    """Library folders of an installation that the loader's cache may not know yet: this
    Python's prefix (a venv or a --prefix install) and /usr/local, with the multiarch folder."""
    arch = sysconfig.get_config_var("MULTIARCH") or ""
    dirs = []
    for prefix in (sys.prefix, sys.base_prefix, "/usr/local", "/usr"):
        for sub in ("lib/" + arch if arch else None, "lib", "lib64"):
            if sub and os.path.join(prefix, sub) not in dirs:
                dirs.append(os.path.join(prefix, sub))
    return dirs


def _candidates() -> Tuple[List[str], bool]:
    """Where the library is looked for, in order: the environment variable, next to this package
    (a wheel that carries it, or a build tree), the loader's own search (the installed
    libvncdrive.so.1, LD_LIBRARY_PATH), then the usual installation folders."""
    explicit = os.environ.get(LIBRARY_ENV)
    if explicit:
        return [explicit], True
    here = os.path.dirname(os.path.abspath(__file__))
    beside = [os.path.join(d, SONAME) for d in (here, os.path.dirname(here))]
    found = [p for p in beside if os.path.exists(p)]
    found.append(SONAME)
    found += [p for p in (os.path.join(d, SONAME) for d in _installed_dirs())
              if os.path.exists(p)]
    return found, False


def load() -> ctypes.CDLL:
    paths, explicit = _candidates()
    errors = []
    for path in paths:
        try:
            lib = ctypes.CDLL(path)
        except OSError as e:
            errors.append("%s: %s" % (path, e))
            continue
        # A library older than this package lacks some of its functions; a later candidate may
        # be the right version.
        missing = [name for name in _PROTOTYPES if not hasattr(lib, name)]
        if not missing:
            break
        errors.append("%s: an older version, without %s" % (path, ", ".join(missing)))
    else:
        hint = ("" if explicit else
                "; install it (the libvncdrive1 package, or cmake --install) or set %s to "
                "its path" % LIBRARY_ENV)
        raise OSError("cannot load libvncdrive (%s)%s" % ("; ".join(errors), hint))
    for name, (restype, argtypes) in _PROTOTYPES.items():
        fn = getattr(lib, name)
        fn.restype = restype
        fn.argtypes = argtypes
    return lib


lib = load()


def last_error() -> str:
    text = lib.vnc_last_error()
    return text.decode("utf-8", "replace") if text else ""

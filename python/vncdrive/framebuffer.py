"""The live framebuffer without copying: a memoryview over the library's pixels while its lock is
held, and NumPy arrays and Pillow images of it when those packages are installed."""

from __future__ import annotations

import ctypes
from types import TracebackType
from typing import TYPE_CHECKING, Any, Optional, Type

from . import _native
from ._native import lib
from .errors import VncError

if TYPE_CHECKING:  # pragma: no cover
    import numpy


def _numpy() -> Any:
    try:
        import numpy
    except ImportError:
        raise ImportError("this needs NumPy (pip install numpy, or apt-get install "
                          "python3-numpy)") from None
    return numpy


def _pil_image() -> Any:
    try:
        from PIL import Image
    except ImportError:
        raise ImportError("this needs Pillow (pip install pillow, or apt-get install "
                          "python3-pil)") from None
    return Image


class Framebuffer:
    """The client's framebuffer, locked from entering the with block until leaving it.

        with client.framebuffer() as fb:
            fb.pixels[y, x]        # 0xXXRRGGBB, read in place (a memoryview of shape (height,
                                   # stride // 4), format "I")
            a = fb.array()         # the same memory as a NumPy array of (height, width) uint32

    The receive worker cannot paint while the lock is held, so keep the block short. The memory
    belongs to the library: neither the memoryview nor arrays made from it may be used after the
    block (the next update or a resize may rewrite or free it); copy what must outlive it
    (fb.image(), numpy.array(fb.array()), bytes(fb.pixels)).
    """

    def __init__(self, handle: int) -> None:
        self._handle = handle
        self._locked = False
        self._view: Optional[memoryview] = None
        self.width = 0
        self.height = 0
        self.stride = 0

    def __enter__(self) -> "Framebuffer":
        pixels, stride = _native._U32P(), ctypes.c_int()
        width, height = ctypes.c_int(), ctypes.c_int()
        lib.vnc_lock_framebuffer(self._handle, ctypes.byref(pixels), ctypes.byref(stride),
                                 ctypes.byref(width), ctypes.byref(height))
        self._locked = True  # held on return whatever the result
        if not pixels:
            self._unlock()
            raise VncError("framebuffer", "no framebuffer yet (not connected)")
        self.width, self.height, self.stride = width.value, height.value, stride.value
        words = self.stride // 4
        array = (ctypes.c_uint32 * (words * self.height)).from_address(
            ctypes.addressof(pixels.contents))
        self._view = memoryview(array).cast("B").cast("I", (self.height, words))
        return self

    def __exit__(self, exc_type: Optional[Type[BaseException]], exc: Optional[BaseException],
                 tb: Optional[TracebackType]) -> None:
        view, self._view = self._view, None
        if view is not None:
            try:
                view.release()
            except BufferError:
                pass  # a NumPy array still refers to it; the class's text says it must not
        self._unlock()

    def _unlock(self) -> None:
        if self._locked:
            self._locked = False
            lib.vnc_unlock_framebuffer(self._handle)

    @property
    def pixels(self) -> memoryview:
        """The pixels in place: shape (height, stride // 4), format "I" (0xXXRRGGBB)."""
        if self._view is None:
            raise VncError("framebuffer", "the framebuffer is not locked (use a with block)")
        return self._view

    def array(self) -> "numpy.ndarray":
        """The pixels in place as a (height, width) uint32 NumPy array (no copy)."""
        np = _numpy()
        words = np.frombuffer(self.pixels, dtype=np.uint32).reshape(self.height, -1)
        return words[:, :self.width]

    def bgrx_array(self) -> "numpy.ndarray":
        """The pixels in place as a (height, width, 4) uint8 array: blue, green, red, unused."""
        return self.array().view(_numpy().uint8).reshape(self.height, self.width, 4)

    def image(self) -> Any:
        """A copy of the screen as a Pillow RGB image."""
        # Pillow's decoders read only from bytes, so the rows are copied once on the way.
        return _pil_image().frombuffer("RGB", (self.width, self.height),
                                       bytes(self.pixels.cast("B")), "raw", "BGRX",
                                       self.stride, 1)


def screenshot_array(pixels: bytes, width: int, height: int) -> "numpy.ndarray":
    """Screenshot bytes as a read-only (height, width, 4) uint8 array, B, G, R, unused (no copy)."""
    return _numpy().frombuffer(pixels, dtype=_numpy().uint8).reshape(height, width, 4)


def screenshot_image(pixels: bytes, width: int, height: int) -> Any:
    """Screenshot bytes as a Pillow RGB image."""
    return _pil_image().frombuffer("RGB", (width, height), pixels, "raw", "BGRX", width * 4, 1)

"""The framebuffer without copies (memoryview, NumPy) and as images (Pillow), and the package's
version and discovery of an installed library."""

import ctypes
import ctypes.util
import os
import re
import shutil
import subprocess
import sys

import pytest

import vncdrive

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
REPO_DIR = os.path.dirname(PYTHON_DIR)

# (x, y) -> (r, g, b) of the test server's first update.
PROBES = {(5, 3): (24, 40, 255), (31, 31): (248, 248, 255), (50, 50): (255, 0, 0),
          (41, 41): (0, 255, 0), (100, 300): (0, 0, 0)}


def library_pixels_address(client):
    from vncdrive import _native
    pixels, stride, w, h = _native._U32P(), ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    _native.lib.vnc_lock_framebuffer(client._h("test"), ctypes.byref(pixels), ctypes.byref(stride),
                                     ctypes.byref(w), ctypes.byref(h))
    _native.lib.vnc_unlock_framebuffer(client._h("test"))
    return ctypes.addressof(pixels.contents)


def word(rgb):
    r, g, b = rgb
    return (r << 16) | (g << 8) | b


@pytest.fixture
def client():
    with vncdrive.TestServer() as server, vncdrive.Client() as c:
        c.connect("127.0.0.1", server.port)
        assert c.wait_for_change(timeout=10) is not None
        # A change is reported as soon as one rectangle is in, and the first update has two;
        # sync returns once a whole update has been applied, which the probes below need.
        c.sync(timeout=10)
        yield c


def test_memoryview_reads_the_pixels_in_place(client):
    with client.framebuffer() as fb:
        assert (fb.width, fb.height, fb.stride) == (640, 480, 640 * 4)
        view = fb.pixels
        assert (view.format, view.shape, view.readonly) == ("I", (480, 640), False)
        for (x, y), rgb in PROBES.items():
            assert view[y, x] & 0xFFFFFF == word(rgb), (x, y)
        # In place, not a copy: the view starts at the library's own pixel memory. (Comparing
        # contents across two locks would race the server's repaints.)
        view_address = ctypes.addressof(ctypes.c_uint32.from_buffer(view.cast("B").cast("I")))
    assert view_address == library_pixels_address(client)
    # Outside the block the view is gone and the lock is free for other calls.
    with pytest.raises(ValueError):
        view[0, 0]
    with pytest.raises(vncdrive.VncError, match="not locked"):
        fb.pixels
    assert client.dimensions() == (640, 480)


def test_framebuffer_needs_a_connection():
    with vncdrive.Client() as c:
        with pytest.raises(vncdrive.VncError, match="no framebuffer"):
            with c.framebuffer():
                pass
        assert c.dimensions() == (0, 0)  # the lock was given back


def test_numpy_arrays_share_the_framebuffer(client):
    np = pytest.importorskip("numpy")
    with client.framebuffer() as fb:
        a = fb.array()
        assert (a.shape, a.dtype) == ((480, 640), np.uint32)
        assert np.shares_memory(a, np.frombuffer(fb.pixels, dtype=np.uint32))
        bgrx = fb.bgrx_array()
        for (x, y), rgb in PROBES.items():
            assert a[y, x] & 0xFFFFFF == word(rgb)
            assert tuple(bgrx[y, x, 2::-1]) == rgb
        whole = np.array(a) & 0xFFFFFF
        del a, bgrx
    shot = client.screenshot()
    arr = shot.to_array()
    assert arr.shape == (480, 640, 4) and not arr.flags.writeable
    assert np.array_equal(arr[:, :, :3].astype(np.uint32) @ np.array([1, 256, 65536], np.uint32),
                          whole)


def test_pillow_images_of_the_screen_and_of_a_region(client):
    pytest.importorskip("PIL")
    with client.framebuffer() as fb:
        live = fb.image()
    shot = client.screenshot((40, 40, 32, 32)).to_image()
    assert (live.mode, live.size, shot.size) == ("RGB", (640, 480), (32, 32))
    for (x, y), rgb in PROBES.items():
        assert live.getpixel((x, y)) == rgb
    assert shot.getpixel((0, 0)) == (0, 255, 0) and shot.getpixel((10, 10)) == (255, 0, 0)


def test_the_package_version_is_the_projects():
    with open(os.path.join(REPO_DIR, "CMakeLists.txt")) as f:
        project = re.search(r"project\(vncdrive VERSION ([0-9.]+)", f.read()).group(1)
    with open(os.path.join(PYTHON_DIR, "pyproject.toml")) as f:
        pyproject = re.search(r'^version = "([0-9.]+)"', f.read(), re.MULTILINE).group(1)
    assert vncdrive.__version__ == pyproject == project == vncdrive.version()


def installed_has_every_function(env):
    """Whether the loader's own libvncdrive.so.1 has every function the package declares, asked
    in a process of its own (this one has the library under test loaded under the same name)."""
    code = ("import ctypes, sys; lib = ctypes.CDLL('libvncdrive.so.1'); "
            "sys.exit(0 if all(hasattr(lib, n) for n in sys.argv[1:]) else 1)")
    proc = subprocess.run([sys.executable, "-c", code, *vncdrive._native._PROTOTYPES], env=env,
                          capture_output=True, timeout=60)
    return proc.returncode == 0


def installed_version(env):
    """The version of the loader's own libvncdrive.so.1, asked in a process of its own."""
    code = ("import ctypes; lib = ctypes.CDLL('libvncdrive.so.1'); "
            "lib.vnc_version.restype = ctypes.c_char_p; print(lib.vnc_version().decode())")
    proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                          timeout=60, check=True)
    return proc.stdout.strip()


def test_an_installed_library_is_found_without_the_variable(tmp_path):
    # An installation under a prefix the loader does not search: this Python's own (a venv).
    venv = tmp_path / "venv"
    subprocess.run([sys.executable, "-m", "venv", "--without-pip", str(venv)], check=True,
                   timeout=120)
    libdir = venv / "lib"
    shutil.copy(os.environ["VNCDRIVE_LIBRARY"], libdir / "libvncdrive.so.1")
    env = {k: v for k, v in os.environ.items() if k not in ("VNCDRIVE_LIBRARY", "LD_LIBRARY_PATH")}
    env["PYTHONPATH"] = PYTHON_DIR
    code = "import vncdrive, vncdrive._native as n; print(vncdrive.version(), n.lib._name)"
    proc = subprocess.run([str(venv / "bin" / "python"), "-c", code], env=env,
                          capture_output=True, text=True, timeout=60)
    assert proc.returncode == 0, proc.stderr
    version, path = proc.stdout.split()
    # The loader's own search comes first: a machine with the library installed answers there,
    # unless what is installed is an older version without some of the package's functions. An
    # installed library that has them all answers with its own version, which may be older.
    installed = (ctypes.util.find_library("vncdrive") is not None and
                 installed_has_every_function(env))
    assert path == ("libvncdrive.so.1" if installed else str(libdir / "libvncdrive.so.1"))
    assert version == (installed_version(env) if installed else vncdrive.version())

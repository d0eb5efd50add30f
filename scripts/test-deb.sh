#!/usr/bin/env bash
# The Debian packages: built from a copy of this tree (dpkg-buildpackage -us -uc -b, without the
# tests, which the other stages run), checked by lintian, installed (into this machine when run
# as root, else unpacked into a scratch root), then used as their users would: a CMake and a
# pkg-config consumer in C and C++17, the tool and its man page, and the Python package.
set -uo pipefail
cd "$(dirname "$0")/.."
top=$PWD
jobs=${VNCDRIVE_JOBS:-$(nproc)}
work=$top/build/deb
version=$(sed -n 's/^project(vncdrive VERSION \([0-9.]*\).*/\1/p' CMakeLists.txt)
deb_version=$(dpkg-parsechangelog -S Version)
if [ "$deb_version" != "$version" ]; then
    echo "debian/changelog is at $deb_version, the project at $version" >&2
    exit 1
fi

rm -rf "$work"
mkdir -p "$work/src/vncdrive-$version"
# The tree as committed plus local edits, without build output.
tar -C "$top" --exclude=./build --exclude=./.git --exclude='__pycache__' --exclude=./python/build \
    --exclude='*.egg-info' --exclude='./obj-*' --exclude=./.pybuild -cf - . |
    tar -C "$work/src/vncdrive-$version" -xf - || exit 1

echo "=== deb build"
# With the system's own tools only (an interpreter from a version manager has no pybuild modules).
(cd "$work/src/vncdrive-$version" &&
    env PATH=/usr/sbin:/usr/bin:/sbin:/bin DEB_BUILD_OPTIONS="nocheck parallel=$jobs" \
        dpkg-buildpackage -us -uc -b) \
    >"$work/build.log" 2>&1 || { tail -60 "$work/build.log"; echo "dpkg-buildpackage failed"; exit 1; }
debs=("$work"/src/*.deb)
for d in "${debs[@]}"; do
    echo "  $(basename "$d"): $(dpkg-deb -c "$d" | grep -vc '/$') files"
done

echo "=== lintian"
lintian --info "$work"/src/*.changes >"$work/lintian.log" 2>&1
errors=$(grep -c '^E:' "$work/lintian.log")
warnings=$(grep -c '^W:' "$work/lintian.log")
grep -E '^(E|W):' "$work/lintian.log" | sort | uniq -c | sed 's/^/  /'
echo "lintian: $errors errors, $warnings warnings"
[ "$errors" -eq 0 ] || exit 1

echo "=== deb install"
if [ "$(id -u)" -eq 0 ]; then
    apt-get -o DPkg::Lock::Timeout=900 install -y -qq --no-install-recommends \
        "${debs[@]}" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
    root=/
    dpkg-query -W -f='  ${Package} ${Version} ${Status}\n' libvncdrive1 libvncdrive-dev vncdrive \
        python3-vncdrive
else
    root=$work/root
    for d in "${debs[@]}"; do dpkg -x "$d" "$root"; done
    echo "  not root: unpacked into $root"
    export LD_LIBRARY_PATH=$root/usr/lib/$(dpkg-architecture -qDEB_HOST_MULTIARCH)
    export PYTHONPATH=$root/usr/lib/python3/dist-packages
    export PKG_CONFIG_SYSROOT_DIR=$root PKG_CONFIG_PATH=$LD_LIBRARY_PATH/pkgconfig
fi
usr=${root%/}/usr

echo "=== deb consumers"
status=0
check() {  # description, command...
    local what=$1
    shift
    if out=$("$@" 2>&1); then
        echo "  ok: $what${out:+: $(tail -1 <<<"$out")}"
    else
        echo "  FAILED: $what"
        sed 's/^/    /' <<<"$out" | tail -30
        status=1
    fi
}
cd "$work"
check "find_package consumer configured" cmake -S "$top/packaging/tests/consumer" -B consumer \
    -DCMAKE_PREFIX_PATH="$usr" -DEXPECTED_VERSION="$version"
check "find_package consumer built (C and C++17, shared and static)" cmake --build consumer
for exe in consumer_c consumer_cpp consumer_c_static; do
    check "$exe" "./consumer/$exe"
done
if [ "$root" = / ]; then
    check "pkg-config consumer (C)" sh -c "cc -DVNCDRIVE_EXPECTED_VERSION='\"$version\"' \
        $top/packaging/tests/consumer/consumer.c \$(pkg-config --cflags --libs vncdrive) -o pc_c && ./pc_c"
    check "pkg-config consumer (C++17)" sh -c "c++ -std=c++17 -DVNCDRIVE_EXPECTED_VERSION='\"$version\"' \
        $top/packaging/tests/consumer/consumer.cpp \$(pkg-config --cflags --libs vncdrive) -o pc_cpp && ./pc_cpp"
fi
check "vncdrive --version" sh -c "'$usr/bin/vncdrive' --version | grep -x 'vncdrive $version'"
check "man page" sh -c "zcat '$usr/share/man/man1/vncdrive.1.gz' | grep -c '^\.SS' | sed 's/$/ command sections/'"
check "Python package takes a screenshot" env -u VNCDRIVE_LIBRARY /usr/bin/python3 -c "
import vncdrive
with vncdrive.TestServer() as server, vncdrive.Client() as client:
    client.connect('127.0.0.1', server.port)
    assert client.wait_for_change(timeout=10)
    shot = client.screenshot()
    assert shot.pixel(5, 3) == (24, 40, 255), shot.pixel(5, 3)
    print(vncdrive.__file__, shot.width, shot.height, shot.pixel(5, 3))"
echo "deb: $([ $status -eq 0 ] && echo passed || echo FAILED)"
exit $status

#!/usr/bin/env bash
# Installs the real VNC peers and X tools that the interop tests (tests/interop, CTest label
# "interop") drive: Xvnc, x11vnc on Xvfb, vncsnapshot, QEMU with its network boot firmware, and
# the X clients that draw known content, read the screen back, type, click and use the clipboard.
# Skips what is already installed.
set -euo pipefail
export DEBIAN_FRONTEND=noninteractive
packages=(
    tigervnc-standalone-server # Xvnc
    tigervnc-tools             # vncpasswd -f
    x11vnc
    xvfb
    vncsnapshot
    x11-apps            # xwd, xwud
    x11-xserver-utils   # xsetroot, xrandr
    x11-utils           # xev, xdpyinfo
    xterm
    xdotool
    xclip
    libjpeg-turbo-progs # djpeg, to read vncsnapshot's JPEG
    qemu-system-x86     # QEMU's VNC server, with TLS (tls-creds-x509) and scancodes
    ipxe-qemu           # the network boot firmware its guest runs
)
need=()
for pkg in "${packages[@]}"; do
    dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed' || need+=("$pkg")
done
[ ${#need[@]} -eq 0 ] && exit 0
echo "installing interop peers: ${need[*]}"
apt-get update -qq
apt-get install -y -qq --no-install-recommends "${need[@]}" >/dev/null

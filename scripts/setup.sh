#!/bin/sh
# Installs everything the build, the tests and the main job need on a fresh
# Debian machine. Run as root. Idempotent: quiet when everything is present.
set -eu

# The readers of the crash tests: MPlayer, VLC (its command-line player and
# the base plug-ins), GStreamer with its good plug-ins, and mkvtoolnix.
READERS="mplayer vlc-bin vlc-plugin-base gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good mkvtoolnix"
PACKAGES="g++-mingw-w64-i686 cmake make wine wine32:i386 xvfb xauth ffmpeg mediainfo libgtest-dev libz-mingw-w64-dev binutils-mingw-w64-i686 python3 xdotool pngcheck netpbm $READERS"

missing=""
for p in $PACKAGES; do
    name=${p%%:*}
    arch=${p#*:}
    [ "$arch" = "$p" ] && arch=""
    if [ -n "$arch" ]; then q="$name:$arch"; else q="$name"; fi
    if ! dpkg-query -W -f='${Status}' "$q" 2>/dev/null | grep -q "install ok installed"; then
        missing="$missing $p"
    fi
done

if [ -z "$missing" ]; then
    exit 0
fi

if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages:$missing (run this script as root)" >&2
    exit 1
fi

if ! dpkg --print-foreign-architectures | grep -qx i386; then
    dpkg --add-architecture i386
fi
export DEBIAN_FRONTEND=noninteractive
echo "setup: installing$missing"
apt-get update -qq
apt-get install -y -qq --no-install-recommends $missing >/dev/null

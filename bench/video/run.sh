#!/bin/sh
# Video compression figures at 1920 x 1080:
#   1. a compressed export through avihost and the plug-in with the MPNG
#      codec, in frames per second, beside ffmpeg encoding the same frames to
#      PNG-in-AVI (with its default threading and with one thread);
#   2. the per-frame overhead of the plug-in's compressor around ICCompress.
#   bench/video/run.sh [BUILD_DIR] [FRAMES]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
frames=${2:-30}
run="$build/tests/wine-run-png"
work=$(mktemp -d /tmp/bench-video.XXXXXX)
trap 'rm -rf "$work"' EXIT

size=1920x1080
ffmpeg -v error -f lavfi -i "testsrc2=size=$size:rate=25,format=gbrp,noise=alls=6:allf=t" \
    -frames:v "$frames" -pix_fmt bgra -f rawvideo "$work/source.bgra"
# Settings blobs choosing MPNG with one state record (level, row filter):
# tag, size 56, FourCC, driver 0, N 0, M 1, then FourCC, S 8, three states.
mpng_blob() {
    level=$(printf '%03o' "$1")
    filter=$(printf '%03o' "$2")
    state="MPNG\\001\\$level\\$filter\\000"
    printf "\000\146\020\000\070\000\000\000MPNG\000\000\000\000\000\000\000\000\001\000\000\000MPNG\010\000\000\000$state$state$state"
}

plugin_fps() {
    mpng_blob "$1" "$2" >"$work/mpng.blob"
    "$run" "$build/bin/avihost.exe" -y export --bgra "$work/source.bgra" --size "$size" --rate 25 \
        --frames "$frames" --no-audio --state "$work/mpng.blob" -o "$work/plugin.avi" >"$work/export.txt" 2>&1 || {
        cat "$work/export.txt" >&2
        exit 1
    }
    grep -q "^video: *PNG lossless video codec" "$work/export.txt" || {
        echo "the plug-in did not take MPNG from the settings blob:" >&2
        cat "$work/export.txt" >&2
        exit 1
    }
    seconds=$(sed -n 's/^file: .* in \([0-9.]*\) s.*/\1/p' "$work/export.txt")
    bytes=$(stat -c %s "$work/plugin.avi")
    awk -v n="$frames" -v s="$seconds" -v b="$bytes" \
        'BEGIN { printf "%6.2f frames/s  (%.3f s, %.1f MB)\n", n / s, s, b / 1e6 }'
}

ffmpeg_fps() {
    out=$(ffmpeg -hide_banner -benchmark -y -f rawvideo -pix_fmt bgra -s "$size" -r 25 -i "$work/source.bgra" \
        "$@" -c:v png -pix_fmt rgb24 -f avi "$work/ffmpeg.avi" 2>&1)
    rtime=$(printf '%s\n' "$out" | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p')
    fbytes=$(stat -c %s "$work/ffmpeg.avi")
    awk -v n="$frames" -v s="$rtime" -v b="$fbytes" 'BEGIN { printf "%6.2f frames/s  (%.3f s, %.1f MB)\n", n / s, s, b / 1e6 }'
}

echo "PNG-in-AVI, $size, $frames frames, deflate level 6 (the plug-in and MPNG run on one thread):"
up=$(plugin_fps 6 2)
none=$(plugin_fps 6 0)
printf '  plug-in + MPNG, filter up (its default):  %s\n' "$up"
printf '  plug-in + MPNG, filter none:              %s\n' "$none"
printf '  ffmpeg, filter none (its default):        %s\n' "$(ffmpeg_fps)"
printf '  ffmpeg, filter none, one thread:          %s\n' "$(ffmpeg_fps -threads 1)"
printf '  ffmpeg, filter up, one thread:            %s\n' "$(ffmpeg_fps -threads 1 -pred up)"

echo "compressor overhead:"
"$run" "$build/bin/bench_video_overhead.exe" | sed 's/^/  /'

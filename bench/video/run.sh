#!/bin/sh
# Video compression figures at 1920 x 1080, with the machine's load beside
# each part (figures taken while other work runs are not reliable):
#   1. the goal: exports through avihost and the plug-in with the MPNG codec
#      at its default settings, on one thread per core and on one thread,
#      beside ffmpeg's PNG encoder on the same frames (its default threads and
#      one thread, at its default level 6), in frames per second and video
#      bytes, with the ratios; each the fastest of RUNS runs (default 3);
#   2. MPNG per setting (levels 1-9, zlib's strategies, the row filters) on
#      three sources: the goal's frames (testsrc2 with light noise),
#      testsrc2 itself and testsrc2 with heavy noise, beside ffmpeg's size at
#      each level; decompression on one thread and one per core;
#   3. the per-frame overhead of the plug-in's compressor around ICCompress.
#   bench/video/run.sh [BUILD_DIR] [FRAMES] [TABLE_FRAMES] [RUNS]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
frames=${2:-30}
table_frames=${3:-10}
runs=${4:-3}
run="$build/tests/wine-run-png"
work=$(mktemp -d /tmp/bench-video.XXXXXX)
trap 'rm -rf "$work"' EXIT

size=1920x1080
width=1920
height=1080
load() { printf '(load: %s)' "$(uptime | sed 's/.*load average: //')"; }

# The sources, from ffmpeg's moving test picture.
light="testsrc2=size=$size:rate=25,format=gbrp,noise=alls=6:allf=t"
clean="testsrc2=size=$size:rate=25"
heavy="testsrc2=size=$size:rate=25,format=gbrp,noise=alls=24:allf=t"
ffmpeg -v error -f lavfi -i "$light" -frames:v "$frames" -pix_fmt bgra -f rawvideo "$work/source.bgra"

# A settings blob choosing MPNG, with one state record when a setting
# LEVEL/FILTER/STRATEGY/THREADS is given (the codec's version-2 state).
mpng_blob() {
    python3 - "$@" <<'PY'
import struct, sys, zlib
records, count = b"", 0
if len(sys.argv) > 2:
    level, filt, strategy, threads = (int(v) for v in sys.argv[2].split("/"))
    body = b"MPNG" + bytes([2, level, filt, strategy, threads, 0, 0, 0])
    state = body + struct.pack("<I", zlib.crc32(body))
    records, count = b"MPNG" + struct.pack("<I", len(state)) + state * 3, 1
blob = b"MPNG" + struct.pack("<III", 0, 0, count) + records
open(sys.argv[1], "wb").write(struct.pack("<II", 0x00106600, 8 + len(blob)) + blob)
PY
}

video_bytes() {
    ffprobe -v error -select_streams v:0 -show_entries packet=size -of csv=p=0 "$1" | awk '{ s += $1 } END { print s }'
}

# best COMMAND...: runs a command printing "FPS BYTES LOAD" RUNS times and
# prints the fastest run's line.
best() {
    i=0
    while [ "$i" -lt "$runs" ]; do
        "$@"
        i=$((i + 1))
    done | sort -n -r -k1,1 | head -n 1
}

# plugin_export NAME [SETTING]: frames/s, video bytes and the load at the
# end, "FPS BYTES LOAD".
plugin_export() {
    mpng_blob "$work/$1.blob" ${2:-}
    rm -f "$work/$1.avi"
    "$run" "$build/bin/avihost.exe" -y export --bgra "$work/source.bgra" --size "$size" --rate 25 \
        --frames "$frames" --no-audio --state "$work/$1.blob" -o "$work/$1.avi" >"$work/$1.txt" 2>&1 || {
        tr -d '\r' <"$work/$1.txt" >&2
        exit 1
    }
    tr -d '\r' <"$work/$1.txt" >"$work/$1.log"
    grep -q "^video: *PNG lossless video codec" "$work/$1.log" || {
        echo "the plug-in did not take MPNG from the settings blob:" >&2
        cat "$work/$1.log" >&2
        exit 1
    }
    seconds=$(sed -n 's/^file: .* in \([0-9.]*\) s.*/\1/p' "$work/$1.log")
    awk -v n="$frames" -v s="$seconds" -v b="$(video_bytes "$work/$1.avi")" -v l="$(load)" \
        'BEGIN { printf "%.3f %d %s\n", n / s, b, l }'
}

# ffmpeg_export NAME [OPTIONS...]: the same, ffmpeg's PNG encoder to PNG-in-AVI.
ffmpeg_export() {
    name=$1
    shift
    out=$(ffmpeg -hide_banner -benchmark -y -f rawvideo -pix_fmt bgra -s "$size" -r 25 -i "$work/source.bgra" \
        "$@" -c:v png -pix_fmt rgb24 -f avi "$work/$name.avi" 2>&1)
    rtime=$(printf '%s\n' "$out" | sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p')
    awk -v n="$frames" -v s="$rtime" -v b="$(video_bytes "$work/$name.avi")" -v l="$(load)" \
        'BEGIN { printf "%.3f %d %s\n", n / s, b, l }'
}

fps() { echo "$1" | cut -d' ' -f1; }
bytes() { echo "$1" | cut -d' ' -f2; }

show() {  # LABEL "FPS BYTES LOAD"
    printf '  %-58s %7.2f frames/s  %8.3f MB/frame  %s\n' "$1" "$(fps "$2")" \
        "$(awk -v b="$(bytes "$2")" -v n="$frames" 'BEGIN { print b / n / 1e6 }')" "$(echo "$2" | cut -d' ' -f3-)"
}

ratio() {  # LABEL A B GOAL
    awk -v a="$2" -v b="$3" -v l="$1" -v g="$4" 'BEGIN { printf "  %-58s %7.3f   (goal: %s)\n", l, a / b, g }'
}

echo "PNG-in-AVI, $size, $frames frames of testsrc2 with light noise, the fastest of $runs runs each;"
echo "$(nproc) cores $(load)"
mpng=$(best plugin_export mpng)
mpng1=$(best plugin_export mpng1 6/6/3/1)
mpng_zlib=$(best plugin_export mpng-zlib 6/0/0/0)
ff=$(best ffmpeg_export ff)
ff1=$(best ffmpeg_export ff1 -threads 1)
show "plug-in + MPNG, defaults (one thread per core)" "$mpng"
show "plug-in + MPNG, defaults on one thread" "$mpng1"
show "plug-in + MPNG, ffmpeg's settings (level 6, filter none)" "$mpng_zlib"
show "ffmpeg, its defaults (level 6, filter none, its threads)" "$ff"
show "ffmpeg, one thread" "$ff1"
echo "ratios:"
ratio "frames/s, MPNG defaults / ffmpeg defaults" "$(fps "$mpng")" "$(fps "$ff")" "at least 1"
ratio "video bytes, MPNG defaults / ffmpeg at level 6" "$(bytes "$mpng")" "$(bytes "$ff")" "at most 1.05"
ratio "frames/s on one thread, MPNG / ffmpeg" "$(fps "$mpng1")" "$(fps "$ff1")" "at least 1"
ratio "frames/s at ffmpeg's settings, MPNG / ffmpeg" "$(fps "$mpng_zlib")" "$(fps "$ff")" "none, for comparison"

# MPNG per setting: level with zlib's own matching, then the strategies and
# the filters at level 6.
settings="1/6/0/0 2/6/0/0 3/6/0/0 4/6/0/0 5/6/0/0 6/6/0/0 7/6/0/0 8/6/0/0 9/6/0/0
6/6/1/0 6/6/2/0 6/6/3/0/decode 6/0/3/0 6/2/3/0 6/4/3/0 6/5/3/0 6/0/0/0/decode 1/0/0/0 6/0/1/0 6/6/3/1"
for source in light clean heavy; do
    eval "graph=\$$source"
    ffmpeg -v error -y -f lavfi -i "$graph" -frames:v "$table_frames" -pix_fmt bgr24 -f rawvideo "$work/$source.bgr"
    echo "MPNG per setting, $source ($graph), $table_frames frames $(load)"
    echo "  setting: LEVEL/FILTER/STRATEGY/THREADS (filter 0 none, 2 up, 4 Paeth, 5 sum of differences,"
    echo "  6 estimated size; strategy 0 zlib's default, 1 filtered, 2 Huffman only, 3 run-length; threads 0 per core)"
    # shellcheck disable=SC2086
    "$run" "$build/bin/bench_video_png_settings.exe" "$width" "$height" "$work/$source.bgr" $settings |
        tr -d '\r' | sed 's/^/  /'
    printf '  ffmpeg, filter none, MB/frame by level 1-9:'
    for level in 1 2 3 4 5 6 7 8 9; do
        ffmpeg -v error -y -f rawvideo -pix_fmt bgr24 -s "$size" -i "$work/$source.bgr" -c:v png \
            -compression_level "$level" -pix_fmt rgb24 -f avi "$work/level.avi"
        printf ' %s' "$(awk -v b="$(video_bytes "$work/level.avi")" -v n="$table_frames" 'BEGIN { printf "%.4f", b / n / 1e6 }')"
    done
    echo
done

echo "compressor overhead $(load):"
"$run" "$build/bin/bench_video_overhead.exe" | tr -d '\r' | sed 's/^/  /'

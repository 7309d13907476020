#!/bin/sh
# The export's figures (not a test: nothing here passes or fails).
#   bench/export/run.sh BUILD_DIR
# - the export of 1920 x 1080 frames held in memory, RGB and YUY2 input,
#   through the DLL under Wine, in MB/s of file written;
# - the limit: a plain WriteFile loop under Wine writing as many bytes in
#   chunks of one frame;
# - a peer: ffmpeg muxing the same raw frames into an AVI;
# - ConvertRgb32To24 against memcpy;
# - the peak memory of a two-hour job (216,000 frames) against a short one.
# BENCH_EXPORT_FRAMES sets the frames per run (default 150), BENCH_EXPORT_ROUNDS
# the runs of which the best counts (default 5).
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
wine="$build/tests/wine-run"
avihost="$build/bin/avihost.exe"
limit="$build/bin/bench_write_limit.exe"
convert="$build/bin/bench_convert_speed.exe"
frames=${BENCH_EXPORT_FRAMES:-150}
rounds=${BENCH_EXPORT_ROUNDS:-5}

for f in "$avihost" "$limit" "$convert"; do
    [ -f "$f" ] || { echo "export bench: $f is missing; build first" >&2; exit 1; }
done
"$root/scripts/wine-prefix.sh" "$build/tests/wineprefix" "$build/tests/wine-drivers.txt"

# Files go to memory (/dev/shm) when it has room, so that the figures show
# the software's own cost rather than the disk's write-back; BENCH_EXPORT_DIR
# names another directory (a disk, for example).
dir=${BENCH_EXPORT_DIR:-}
if [ -z "$dir" ]; then
    dir=$build
    if [ -d /dev/shm ] && [ "$(df -Pk /dev/shm | awk 'NR == 2 { print $4 }')" -gt $((frames * 12150 + 500000)) ]; then
        dir=/dev/shm
    fi
fi
work=$(mktemp -d "$dir/bench-export.XXXXXX")
trap 'rm -rf "$work"' EXIT INT TERM
winwork="Z:$(printf '%s' "$work" | tr / '\\')"

need_kb=$((frames * 1920 * 1080 * 3 * 2 / 1024 + 200000))
free_kb=$(df -Pk "$work" | awk 'NR == 2 { print $4 }')
if [ "$free_kb" -lt "$need_kb" ]; then
    frames=$((frames * free_kb / need_kb / 2))
    echo "only $((free_kb / 1024)) MB free: $frames frames per run"
    [ "$frames" -ge 10 ] || { echo "export bench: not enough disk space" >&2; exit 0; }
fi

# The MB/s figure a command prints.
figure() {
    "$@" 2>/dev/null | tr -d '\r' | sed -n 's/.* \([0-9.]*\) MB\/s$/\1/p' | tail -1
}

larger() { awk -v a="$1" -v b="$2" 'BEGIN { print (b > a) ? b : a }'; }

# ffmpeg will not stream-copy bgr24 into an AVI (it says the file would be
# unreadable); its rawvideo encoder passes the bytes through and flips the
# rows instead.
ffmpeg_mbs() {
    pix=$1
    codec=copy
    [ "$pix" = bgr24 ] && codec=rawvideo
    out="$work/ffmpeg.avi"
    rtime=$(ffmpeg -nostdin -y -benchmark -f rawvideo -pix_fmt "$pix" -s 1920x1080 -r 30 \
                -stream_loop $((frames - 1)) -i "$work/frame.raw" -c:v $codec -f avi "$out" 2>&1 |
            sed -n 's/.*rtime=\([0-9.]*\)s.*/\1/p')
    size=$(stat -c %s "$out")
    awk -v s="$size" -v t="$rtime" 'BEGIN { printf "file: %d bytes in %.3f s, %.1f MB/s\n", s, t, s / 1e6 / t }'
}

echo "export of $frames frames of 1920 x 1080 held in memory, uncompressed, no audio, into $dir"
echo "(best of $rounds rounds; each round runs the export, the WriteFile loop and ffmpeg in turn)"
for layout in rgb yuy2; do
    case $layout in
        rgb) chunk=$((1920 * 1080 * 3)); pix=bgr24 ;;
        yuy2) chunk=$((1920 * 1080 * 2)); pix=yuyv422 ;;
    esac
    ffmpeg -nostdin -y -v error -f lavfi -i testsrc2=size=1920x1080 -frames:v 1 -f rawvideo -pix_fmt $pix \
        "$work/frame.raw"
    export_mbs=0 limit_mbs=0 peer_mbs=0
    round=0
    while [ $round -lt $rounds ]; do
        sync
        mbs=$(figure "$wine" "$avihost" -y export --still --size 1920x1080 --layout $layout --rate 30 \
                     --frames "$frames" --no-audio "$winwork\\export.avi")
        [ -n "$mbs" ] || { echo "export bench: the export printed no figure" >&2; exit 1; }
        export_mbs=$(larger "$export_mbs" "$mbs")
        bytes=$(stat -c %s "$work/export.avi")
        rm -f "$work/export.avi"
        sync
        mbs=$(figure "$wine" "$limit" "$winwork\\limit.bin" "$bytes" "$chunk")
        [ -n "$mbs" ] || { echo "export bench: the WriteFile loop printed no figure" >&2; exit 1; }
        limit_mbs=$(larger "$limit_mbs" "$mbs")
        rm -f "$work/limit.bin"
        sync
        mbs=$(figure ffmpeg_mbs $pix)
        [ -n "$mbs" ] || { echo "export bench: ffmpeg printed no figure" >&2; exit 1; }
        peer_mbs=$(larger "$peer_mbs" "$mbs")
        rm -f "$work/ffmpeg.avi"
        round=$((round + 1))
    done
    rm -f "$work/frame.raw"
    awk -v l=$layout -v e="$export_mbs" -v w="$limit_mbs" -v p="$peer_mbs" 'BEGIN {
        printf "  %-4s export %7.1f MB/s   WriteFile limit %7.1f MB/s   ratio %.2f (goal 0.90)   ffmpeg %7.1f MB/s (%s)\n",
               l, e, w, e / w, p, (e > p) ? "export ahead" : "ffmpeg ahead" }'
done

echo "packing of 32-bit pixels, 1920 x 1080 frames (best of 5 runs of 200 frames)"
"$wine" "$convert" 200 | tr -d '\r' | sed 's/^/  /'

echo "memory of a long job (peak working set of the host process, 16 x 16 YUY2 frames at 30 fps)"
for run in "30 --audio-rate 8000 --channels 1 --bits 8" "216000 --no-audio" \
           "216000 --audio-rate 8000 --channels 1 --bits 8"; do
    set -- $run
    n=$1
    shift
    line=$("$wine" "$avihost" -y export --still --size 16x16 --layout yuy2 --rate 30 --frames "$n" "$@" --memory \
               "$winwork\\long.avi" 2>/dev/null | tr -d '\r' | sed -n 's/^memory: *//p')
    size=$(stat -c %s "$work/long.avi")
    case "$*" in *no-audio*) what="no audio" ;; *) what="8 kHz 8-bit mono" ;; esac
    printf "  %6d frames, %-16s (file %3d MB): %s\n" "$n" "$what" $((size / 1048576)) "$line"
    rm -f "$work/long.avi"
done

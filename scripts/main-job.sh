#!/bin/sh
# The main job: 10 seconds of the built-in test source (640 x 480 at
# 30000/1001 fps with 48 kHz 16-bit stereo), exported uncompressed through the
# plug-in by avihost, then what ffprobe reads from the file.
#   scripts/main-job.sh [OUTPUT]   (default: out/main-job.avi)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build="$root/build"
output=${1:-$root/out/main-job.avi}
case "$output" in
    /*) ;;
    *) output="$(pwd)/$output" ;;
esac
mkdir -p "$(dirname "$output")"

"$root/scripts/setup.sh"
if [ ! -f "$build/CMakeCache.txt" ]; then
    cmake -S "$root" -B "$build" -DCMAKE_TOOLCHAIN_FILE="$root/cmake/toolchain-i686-mingw.cmake" \
          -DCMAKE_BUILD_TYPE=Release >/dev/null
fi
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc 2>/dev/null || echo 2)}
[ "$jobs" -gt 8 ] && jobs=8
echo "== build (the plug-in, avihost, MPNG and the codec installer's check; a first build takes a minute or two)"
cmake --build "$build" -j"$jobs" --target flout avihost vcm_png codec-check wineprefix >/dev/null

echo "== export"
status=0
"$build/wine-run" "$build/bin/avihost.exe" -y export --duration 10 --size 640x480 --rate 30000/1001 \
    --layout rgb --audio-rate 48000 --channels 2 --bits 16 "$output" || status=$?
if [ "$status" -ne 0 ]; then
    echo "main-job: the export failed (exit $status)" >&2
    exit "$status"
fi

echo "== ffprobe $output"
ffprobe -v error -count_frames \
    -show_entries format=format_name,duration,size \
    -show_entries stream=index,codec_type,codec_name,width,height,r_frame_rate,pix_fmt,sample_rate,channels,bits_per_sample,nb_frames,nb_read_frames,duration \
    -of default=noprint_wrappers=0 "$output"

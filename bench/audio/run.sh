#!/bin/sh
# One hour of export with IMA ADPCM audio and 32x24 uncompressed video, then
# the conversion stream alone; prints where the time goes. Wine's codecs take
# nothing from 48,000 Hz PCM, so the program falls back to 44,100 Hz and says
# so. A second export with uncompressed audio shows the writer's own cost.
#   bench/audio/run.sh BUILD_DIR [SECONDS]
set -eu
build=$1
seconds=${2:-3600}
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
free=$(df -Pk "$dir" | awk 'NR==2 {print $4}')
if [ "$free" -lt 1500000 ]; then
    echo "audio bench: skipped, less than 1.5 GB free in $dir"
    exit 0
fi
out="Z:$(echo "$dir/bench.avi" | tr / '\\')"
"$build/tests/wine-run" "$build/bin/audio_bench.exe" "$out" "$seconds" 48000 2>/dev/null
rm -f "$dir/bench.avi"
"$build/tests/wine-run" "$build/bin/audio_bench.exe" "$out" "$seconds" 44100 pcm 2>/dev/null

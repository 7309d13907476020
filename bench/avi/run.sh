#!/bin/sh
# The AVI writer's cost per chunk, its index memory, and real-file throughput.
set -eu
build=$1
dir=$(mktemp -d "$build/avi_bench.XXXXXX")
"$build/tests/wine-run" "$build/bin/avi_writer_bench.exe" "Z:$(echo "$dir" | tr / '\\\\')"
rm -rf "$dir"

#!/bin/sh
# Runs every benchmark of the project and prints its figures.
#   bench/run.sh [BUILD_DIR]   (default: build)
set -eu
root=$(cd "$(dirname "$0")/.." && pwd)
build=$(cd "${1:-$root/build}" && pwd)
for script in "$root"/bench/*/run.sh; do
    [ -f "$script" ] || continue
    echo "== $(basename "$(dirname "$script")")"
    sh "$script" "$build"
done

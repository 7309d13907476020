#!/bin/sh
# avihost audio: the listing as the host shows it. (What the reply marks for a
# stored choice is proved in audio_listing_test, where the driver identifiers
# of the same process are known.)
#   avihost_audio_test.sh BUILD_DIR
set -eu
build=$1
run() { "$build/tests/wine-run" "$build/bin/avihost.exe" "$@" 2>/dev/null | tr -d '\r'; }
fail() { echo "FAIL: $*"; exit 1; }

out=$(run audio)
echo "$out"
echo "$out" | grep -q "Test ACM Driver (scriptable)" || fail "the test driver is not listed"
echo "$out" | grep -q "IMA ADPCM - 44100 Hz; 4 bits; Stereo  \[44251 2 44100\]" || fail "no IMA ADPCM row"
echo "$out" | grep -Eq '^  \* +[0-9]+  Uncompressed Audio$' || fail "uncompressed audio is not marked"
echo "$out" | grep -Eq '^      \* ' && fail "a format is marked without a choice"
# What the rows are for, and the drivers they leave out.
echo "$out" | grep -q "16-bit stereo PCM at" || fail "the listing does not say which sources its rows are for"
echo "$out" | grep -q -- "--audio-rate 44100 --channels 2" || fail "the listing does not say what to do for another rate"
echo "$out" | grep -Eq "^Installed, with no format for those sources \(so not listed\): .*GSM" ||
    fail "the installed drivers without a listed format are not named"

echo "avihost audio: ok"

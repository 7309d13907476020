#!/usr/bin/env python3
"""Audio of another rate, channel count or sample size than the chosen ACM
format's, one table of cases: the export converts the PCM through the ACM's
own PCM converter first and says so in one line, and the file holds the
format's rate and channels, as many sample frames as the video lasts, and
the source's 1 kHz tone (a least-squares fit of a 1 kHz sine leaves little
of the decoded signal, where audio at the wrong rate would leave all of
it). PCM that the converter does not take is refused in one line; audio
kept as PCM is not converted."""
import argparse
import math
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402  (every run is looked at for a crash)

FRAMES = 45  # at 30000/1001 frames per second
# The tone against what a fit of it leaves: the PCM converter repeats or
# drops samples (about 23 dB through u-law), a wrong rate leaves 0 dB.
MIN_TONE_DB = 15.0
IMA_BLOCK = 2041

# (name, source rate, channels, ffmpeg sample format, the audio row's label,
# the conversion line's pattern or None (no conversion), exit status, the
# rate and channels ffprobe must read, or the refusal's pattern)
CASES = [
    ("48 kHz stereo to u-law", 48000, 2, "s16", "U-Law - 44100 Hz; 8 bits; Stereo",
     r"audio 48000 Hz stereo 16 bits to 44100 Hz stereo 16 bits \(the ACM's PCM converter\), as the chosen format "
     r"\(U-Law - 44100 Hz; 8 bits; Stereo\) is 44100 Hz stereo", 0, (44100, 2)),
    ("48 kHz mono to IMA ADPCM", 48000, 1, "s16", "IMA ADPCM - 44100 Hz; 4 bits; Stereo",
     r"audio 48000 Hz mono 16 bits to 44100 Hz stereo 16 bits \(the ACM's PCM converter\), as the chosen format "
     r"\(IMA ADPCM - 44100 Hz; 4 bits; Stereo\) is 44100 Hz stereo", 0, (44100, 2)),
    ("22,050 Hz 8-bit mono to u-law", 22050, 1, "u8", "U-Law - 44100 Hz; 8 bits; Stereo",
     r"audio 22050 Hz mono 8 bits to 44100 Hz stereo 16 bits \(the ACM's PCM converter\), as the chosen format "
     r"\(U-Law - 44100 Hz; 8 bits; Stereo\) is 44100 Hz stereo", 0, (44100, 2)),
    ("44,100 Hz stereo as the format has it", 44100, 2, "s16", "U-Law - 44100 Hz; 8 bits; Stereo", None, 0,
     (44100, 2)),
    ("48 kHz kept as PCM", 48000, 2, "s16", "pcm", None, 0, (48000, 2)),
    ("24-bit samples the converter does not take", 48000, 2, "s32", "U-Law - 44100 Hz; 8 bits; Stereo", None, 1,
     r"^avihost: the ACM's PCM converter cannot convert 48000 Hz stereo 24 bits to 44100 Hz stereo 16 bits "
     r"\(acmStreamOpen answered \d+\)$"),
]


def audio_rows(a):
    r = subprocess.run([a.runner, a.avihost, "audio"], capture_output=True, text=True, timeout=300)
    return {m.group(2).strip(): m.group(1) for m in re.finditer(r"^\s+(\d+:\d+)\s+(.*?)\s+\[", r.stdout, re.M)}


def tone_db(samples, rate):
    """The signal against what a least-squares 1 kHz sine leaves of it."""
    w = 2 * math.pi * 1000 / rate
    n = len(samples)
    c = sum(v * math.cos(w * i) for i, v in enumerate(samples)) * 2 / n
    s = sum(v * math.sin(w * i) for i, v in enumerate(samples)) * 2 / n
    rest = sum((v - c * math.cos(w * i) - s * math.sin(w * i)) ** 2 for i, v in enumerate(samples))
    total = sum(v * v for v in samples)
    return 10 * math.log10(total / rest) if rest else float("inf")


def run_case(a, rows, name, rate, channels, sample_fmt, label, conversion, rc_want, want):
    base = os.path.join(a.work, re.sub(r"[^a-z0-9]+", "-", name.lower()))
    source, out = base + ".wav", base + ".avi"
    codec = {"s16": "pcm_s16le", "u8": "pcm_u8", "s32": "pcm_s24le"}[sample_fmt]
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                    "sine=frequency=1000:sample_rate=%d:duration=2" % rate, "-ac", str(channels), "-c:a", codec,
                    source], check=True)
    row = "pcm" if label == "pcm" else rows.get(label)
    if not check(row, "%s: no row %r in the audio listing %s" % (name, label, rows)):
        return
    if os.path.exists(out):
        os.remove(out)
    r = subprocess.run([a.runner, a.avihost, "-y", "export", "--size", "64x48", "--frames", str(FRAMES), "--wav", source,
                        "--audio", row, out], capture_output=True, text=True, timeout=300)
    shown = "%s: exit %d\n--- stdout\n%s--- stderr\n%s" % (name, r.returncode, r.stdout, r.stderr)
    check(r.returncode == rc_want, "%s: exit %d, not %d\n%s" % (name, r.returncode, rc_want, shown))
    lines = [line for line in r.stderr.splitlines() if line.startswith("avihost:")]
    if rc_want:
        check(len(lines) == 1 and re.match(want, lines[0]) and not os.path.exists(out),
              "%s: not refused with one line /%s/\n%s" % (name, want, shown))
        return
    check(not lines, "%s: avihost lines on standard error\n%s" % (name, shown))
    converted = re.findall(r"^conversion: +(audio .*)$", r.stdout, re.M)
    if conversion is None:
        check(not converted, "%s: a conversion where none is needed\n%s" % (name, shown))
    else:
        check(len(converted) == 1 and re.match(conversion + "$", converted[0]),
              "%s: not one line /%s/\n%s" % (name, conversion, shown))
    probe = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries",
                            "stream=sample_rate,channels", "-of", "csv=p=0", out], capture_output=True, text=True)
    got = tuple(int(v) for v in probe.stdout.strip().split(",")) if probe.stdout.strip() else None
    # ffprobe gives the rate, then the channels.
    check(got == want, "%s: ffprobe reads (rate, channels) %s, not %s" % (name, got, want))
    decoded = subprocess.run(["ffmpeg", "-v", "error", "-i", out, "-map", "0:a", "-ac", "1", "-f", "s16le", "-"],
                             capture_output=True).stdout
    samples = struct.unpack("<%dh" % (len(decoded) // 2), decoded)
    # IMA ADPCM stores whole blocks (of 2,041 sample frames in stereo at
    # 44,100 Hz): the last one may be padded.
    expected = round(FRAMES * 1001 * want[0] / 30000)
    padding = IMA_BLOCK if "IMA" in label else 1
    check(expected <= len(samples) < expected + padding, "%s: %d sample frames, not %d%s" %
          (name, len(samples), expected, " to a whole block more" if padding > 1 else ""))
    db = tone_db(samples[1000:-1000], want[0]) if len(samples) > 3000 else 0.0
    check(db >= MIN_TONE_DB, "%s: the tone is %.1f dB above what a 1 kHz fit leaves, not %.0f" % (name, db, MIN_TONE_DB))
    print("  %-44s %d Hz, %d sample frames, tone %.1f dB" % (name, want[0], len(samples), db))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True)
    p.add_argument("--avihost", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    rows = audio_rows(a)
    for case in CASES:
        run_case(a, rows, *case)
    return finish("audio reaches the chosen format through the ACM's PCM converter")


if __name__ == "__main__":
    sys.exit(main())

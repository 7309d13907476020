#!/usr/bin/env python3
"""Reader matrix on lengths: exports whose length made MPlayer's own AVI
demuxer read one audio chunk twice when a large index chunk followed the
last data chunk. MPlayer must read exactly the frames and the sample frames
that avihost delivered; ffprobe and MediaInfo must agree.

    lengths_test.py --runner R --avihost A --work DIR"""
import argparse
import os
import re
import subprocess
import sys

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "common"))
sys.path.insert(0, here)
from checks import check, finish  # noqa: E402
import readers  # noqa: E402

# frames, width, height: files of two RIFF chunks with 48 kHz 16-bit stereo PCM.
CASES = [(33273, 160, 120)]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True)
    p.add_argument("--avihost", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    st = os.statvfs(a.work)
    if st.f_bavail * st.f_frsize < (3 << 30):
        print("skipped: 3 GB free needed")
        return 77
    for frames, w, h in CASES:
        out = os.path.join(a.work, "length-%d-%dx%d.avi" % (frames, w, h))
        if os.path.exists(out):
            os.remove(out)
        r = subprocess.run([a.runner, a.avihost, "export", "--frames", str(frames), "--size", "%dx%d" % (w, h),
                            out], stdin=subprocess.DEVNULL, capture_output=True)
        text = (r.stdout + r.stderr).decode(errors="replace").replace("\r", "")
        delivered = re.search(r"^delivered: +(\d+) frames, (\d+) audio sample frames", text, re.M)
        if not check(r.returncode == 0 and delivered, "the export of %d frames failed\n%s" % (frames, text)):
            continue
        n, samples = int(delivered.group(1)), int(delivered.group(2))
        check(n == frames, "%d frames delivered, %d asked" % (n, frames))
        with open(out, "rb") as f:
            head = f.read(4)
            f.seek(0)
            riffs = 0
            at, size = 0, os.path.getsize(out)
            while at + 8 <= size:
                f.seek(at)
                h8 = f.read(8)
                if h8[:4] != b"RIFF":
                    break
                riffs += 1
                at += 8 + int.from_bytes(h8[4:8], "little")
        check(head == b"RIFF" and riffs == 2, "%d frames of %dx%d: %d RIFF chunks, not 2" % (frames, w, h, riffs))
        got = readers.read_all(out, w * h * 3, ["mplayer", "ffmpeg", "mediainfo"])
        for name, reading in got.items():
            print("  %-10s %s" % (name, reading))
            check(reading.frames == frames, "%s reads %s frames of %d" % (name, reading.frames, frames))
            check(reading.audio_bytes == samples * 4,
                  "%s reads %s audio bytes of %d (%d sample frames)" % (name, reading.audio_bytes, samples * 4,
                                                                      samples))
        os.remove(out)
    return finish()


if __name__ == "__main__":
    sys.exit(main())

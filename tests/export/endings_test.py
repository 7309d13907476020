#!/usr/bin/env python3
"""Every way out of an export leaves a finished file, and the audio reaches the
end of the last frame whatever the host gives per read. The files of
export_endings_tool are read back by ffprobe and ffmpeg: every frame the
plug-in reported is there, and the audio decodes to exactly the bytes the
host gave.

 - host-throws-in-*: the host's read throws a C++ exception in the middle of
   the export; the job ends with 4 and the file holds what was written.
 - audio-*: 50 frames at 25 fps, 44.1 kHz stereo, the host giving half of
   each request or at most 1,024 sample frames per read; all 88,200 sample
   frames of the two seconds are in the file."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish, winpath  # noqa: E402

# name: (result, frames, sample frames of audio); None: what the host gave.
CASES = {
    "host-throws-in-video-read": (4, 16, None),
    "host-throws-in-audio-read": (4, 23, None),
    "audio-half-of-each-request": (0, 50, 88200),
    "audio-at-most-1024-per-read": (0, 50, 88200),
}


def read_back(tmp, name, line):
    result, frames, samples = CASES[name]
    print("case " + name)
    if not check(line is not None, "%s: no line from the tool" % name):
        return
    got_result, got_frames, header_frames = (int(line.group(k)) for k in (1, 2, 3))
    check(got_result == result, "%s: result %d, wanted %d" % (name, got_result, result))
    check(got_frames == frames, "%s: %d frames reported, wanted %d" % (name, got_frames, frames))
    check(header_frames == frames, "%s: the main header counts %d frames, %d were written" %
          (name, header_frames, frames))
    out = os.path.join(tmp, name + ".avi")
    p = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=nb_read_frames,nb_frames", "-of", "compact=p=0:nk=1", out],
                       capture_output=True, text=True)
    check(p.stdout.strip() == "%d|%d" % (frames, frames) and not p.stderr.strip(),
          "%s: ffprobe reads %r %r, wanted %d frames" % (name, p.stdout.strip(), p.stderr.strip(), frames))
    with open(os.path.join(tmp, name + ".pcm"), "rb") as f:
        given = f.read()
    if samples is not None:
        check(len(given) == samples * 4, "%s: the host gave %d sample frames, wanted %d" %
              (name, len(given) // 4, samples))
    got = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", out, "-map", "0:a", "-f", "s16le",
                          "-c:a", "pcm_s16le", "-"], capture_output=True)
    err = got.stderr.decode(errors="replace").strip()
    check(not err, "%s: ffmpeg complains: %s" % (name, err))
    check(len(given) > 0 and got.stdout == given,
          "%s: ffmpeg decodes %d bytes of audio, the host gave %d%s" %
          (name, len(got.stdout), len(given), " (they differ)" if len(got.stdout) == len(given) else ""))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--tmp", required=True)
    a = ap.parse_args()
    for tool in ("ffprobe", "ffmpeg"):
        if not shutil.which(tool):
            print("missing " + tool)
            return 1
    with tempfile.TemporaryDirectory(dir=a.tmp, prefix="endings-") as tmp:
        r = subprocess.run([a.wine, a.tool, winpath(tmp)], capture_output=True, text=True)
        if not check(r.returncode == 0 and re.search(r"^done\r?$", r.stdout, re.M),
                     "the export tool failed: %s %s" % (r.stdout, r.stderr)):
            return finish()
        for problem in re.findall(r"^problem (.*?)\r?$", r.stdout, re.M):
            check(False, "structure: " + problem)
        for name in CASES:
            line = re.search(r"^case %s result (-?\d+) frames (\d+) header-frames (\d+)\r?$" % re.escape(name),
                             r.stdout, re.M)
            read_back(tmp, name, line)
    return finish()


if __name__ == "__main__":
    sys.exit(main())

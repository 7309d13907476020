#!/usr/bin/env python3
"""Writes an AVI onto a small tmpfs until the disk is full, the way an export
job goes on: the failed write ends the loop and finalize completes the file.
Then ffprobe and ffmpeg must read every frame and audio byte that the writer
reports as written, from a file whose indexes and headers are complete.
Needs root for the mount; exits 77 (skipped) without it."""
import argparse
import json
import os
import re
import subprocess
import sys
import tempfile

# The source tree stays free of compiled copies of the shared helpers.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish, winpath  # noqa: E402

SKIP = 77


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--workdir", required=True)
    a = ap.parse_args()

    os.makedirs(a.workdir, exist_ok=True)
    mnt = tempfile.mkdtemp(prefix="avi_full_", dir=a.workdir)
    if subprocess.run(["mount", "-t", "tmpfs", "-o", "size=32m", "tmpfs", mnt],
                      stderr=subprocess.DEVNULL).returncode != 0:
        os.rmdir(mnt)
        print("SKIP: cannot mount a tmpfs here (needs root)")
        return SKIP
    try:
        path = os.path.join(mnt, "full.avi")
        # 640 x 480 frames, 16-bit stereo audio: 32 MiB hold about 36 frames.
        p = subprocess.run([a.wine_run, a.tool, winpath(path), "1000", "640", "480", "25", "44100",
                            "2", "16"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = p.stdout.decode(errors="replace")
        print(out.strip())
        print(p.stderr.decode(errors="replace").strip())
        check(p.returncode == 3, f"the writer ended with {p.returncode}, not 3 (a write failed "
                                 f"and the file was completed)")
        m = re.search(r"^frames (\d+), audio bytes (\d+)", out, re.M)
        if check(m is not None, "the writer did not report what it wrote"):
            frames, audio = int(m.group(1)), int(m.group(2))
            check(0 < frames < 1000, f"{frames} frames: the disk should have filled up")
            probe = json.loads(subprocess.run(
                ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                 "-show_entries", "stream=nb_frames,nb_read_frames", "-of", "json", path],
                check=True, stdout=subprocess.PIPE).stdout)
            v = probe["streams"][0]
            check(int(v["nb_read_frames"]) == frames and int(v["nb_frames"]) == frames,
                  f"ffprobe: {v}, the writer wrote {frames} frames")
            pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f",
                                  "s16le", "-"], check=True, stdout=subprocess.PIPE).stdout
            want = bytes(m % 251 for m in range(251)) * (audio // 251 + 1)
            check(pcm == want[:audio], f"ffmpeg decodes {len(pcm)} audio bytes, not the {audio} "
                                       f"written")
    finally:
        subprocess.run(["umount", mnt])
        os.rmdir(mnt)
    return finish()


if __name__ == "__main__":
    sys.exit(main())

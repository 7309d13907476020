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
    failures = []
    try:
        path = os.path.join(mnt, "full.avi")
        wine_path = "Z:" + path.replace("/", "\\")
        # 640 x 480 frames, 16-bit stereo audio: 32 MiB hold about 36 frames.
        p = subprocess.run([a.wine_run, a.tool, wine_path, "1000", "640", "480", "25", "44100",
                            "2", "16"], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        out = p.stdout.decode(errors="replace")
        print(out.strip())
        print(p.stderr.decode(errors="replace").strip())
        if p.returncode != 3:
            failures.append(f"the writer ended with {p.returncode}, not 3 (a write failed and "
                            f"the file was completed)")
        m = re.search(r"^frames (\d+), audio bytes (\d+)", out, re.M)
        if not m:
            failures.append("the writer did not report what it wrote")
        else:
            frames, audio = int(m.group(1)), int(m.group(2))
            if not 0 < frames < 1000:
                failures.append(f"{frames} frames: the disk should have filled up")
            probe = json.loads(subprocess.run(
                ["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0",
                 "-show_entries", "stream=nb_frames,nb_read_frames", "-of", "json", path],
                check=True, stdout=subprocess.PIPE).stdout)
            v = probe["streams"][0]
            if int(v["nb_read_frames"]) != frames or int(v["nb_frames"]) != frames:
                failures.append(f"ffprobe: {v}, the writer wrote {frames} frames")
            pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f",
                                  "s16le", "-"], check=True, stdout=subprocess.PIPE).stdout
            want = bytes(m % 251 for m in range(251)) * (audio // 251 + 1)
            if pcm != want[:audio]:
                failures.append(f"ffmpeg decodes {len(pcm)} audio bytes, not the {audio} written")
    finally:
        subprocess.run(["umount", mnt])
        os.rmdir(mnt)
    for f in failures:
        print("FAIL:", f)
    if not failures:
        print("all checks passed")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())

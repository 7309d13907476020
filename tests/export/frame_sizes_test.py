#!/usr/bin/env python3
"""Uncompressed exports at odd picture sizes, read back by ffprobe and ffmpeg:
YV12 and YUY2 frames whose chroma planes or pixel pairs do not divide evenly
must come back byte for byte, every frame, and each chunk must hold the
whole frame of its layout (YV12: w*h + 2*ceil(w/2)*ceil(h/2); YUY2:
4*ceil(w/2)*h; RGB: rows padded to 4 bytes)."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish, winpath  # noqa: E402

PIX_FMT = {"rgb": "bgr24", "yv12": "yuv420p", "yuy2": "yuyv422"}
FRAMES = 4
SIZES = ((33, 17), (34, 17), (33, 18), (1, 1), (2, 3), (3, 2), (17, 1))
CASES = ["%s:%dx%d" % (layout, w, h) for layout in ("yv12", "yuy2") for w, h in SIZES] + ["rgb:33x17"]


def layout_bytes(layout, w, h):
    half_w, half_h = (w + 1) // 2, (h + 1) // 2
    if layout == "yv12":
        return w * h + 2 * half_w * half_h
    if layout == "yuy2":
        return 4 * half_w * h
    return (w * 3 + 3) // 4 * 4 * h


def read_back(tmp, item, line):
    layout, size = item.split(":")
    w, h = (int(v) for v in size.split("x"))
    name = "%s-%s" % (layout, size)
    print("case " + name)
    if not check(line is not None and line.group(1) == "0", "%s: export result %s" %
                 (name, line.group(1) if line else "missing")):
        return
    out = os.path.join(tmp, name + ".avi")
    chunks = [int(x) for x in line.group(2).split()]
    check(chunks == [layout_bytes(layout, w, h)] * FRAMES,
          "%s: chunks of %s bytes, a whole frame is %d" % (name, chunks, layout_bytes(layout, w, h)))
    p = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=width,height,nb_read_frames", "-of", "compact=p=0:nk=1", out],
                       capture_output=True, text=True)
    check(p.stdout.strip() == "%d|%d|%d" % (w, h, FRAMES) and not p.stderr.strip(),
          "%s: ffprobe reads %r %r" % (name, p.stdout.strip(), p.stderr.strip()))
    got = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", out, "-f", "rawvideo",
                          "-pix_fmt", PIX_FMT[layout], "-"], capture_output=True)
    with open(os.path.join(tmp, name + ".ref"), "rb") as f:
        want = f.read()
    err = got.stderr.decode(errors="replace").strip()
    check(not err, "%s: ffmpeg complains: %s" % (name, err))
    check(len(want) > 0 and got.stdout == want,
          "%s: ffmpeg decodes %d bytes, the source is %d bytes%s" %
          (name, len(got.stdout), len(want), " (they differ)" if len(got.stdout) == len(want) else ""))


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
    with tempfile.TemporaryDirectory(dir=a.tmp, prefix="frame-sizes-") as tmp:
        r = subprocess.run([a.wine, a.tool, str(FRAMES), winpath(tmp)] + CASES, capture_output=True, text=True)
        if not check(r.returncode == 0, "the export tool failed: %s %s" % (r.stdout, r.stderr)):
            return finish()
        for problem in re.findall(r"^problem (.*)$", r.stdout, re.M):
            check(False, "structure: " + problem)
        for item in CASES:
            name = item.replace(":", "-")
            line = re.search(r"^case %s result (-?\d+) chunks([ \d]*)$" % re.escape(name), r.stdout, re.M)
            read_back(tmp, item, line)
    return finish()


if __name__ == "__main__":
    sys.exit(main())

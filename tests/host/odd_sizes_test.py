#!/usr/bin/env python3
"""avihost at odd picture sizes, one table of cases: for each size and layout,

- a YUV4MPEG2 file written by ffmpeg (4:2:0 for yv12, 4:2:2 for yuy2, chroma
  ceil(w/2) wide and, for 4:2:0, ceil(h/2) rows) is exported by avihost, and
  ffmpeg decodes the AVI to the Y4M's own planes byte for byte; the YUY2
  chunks hold the planes' pixel pairs, the second luma of a one-pixel pair
  repeating the first. Where a case cuts the file inside its last frame,
  avihost exports the frames before it and fails with the frame, the bytes
  it holds and where the file ends;
- the built-in pattern is exported and decodes to what renderDecodedFrame
  says a decoder must return (written by the pattern dump tool).

Every run is a real avihost under Wine."""
import argparse
import concurrent.futures
import os
import random
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish, winpath  # noqa: E402

# layout -> (the Y4M's pixel format, the decoded format the pattern is
# compared in)
FORMATS = {"yv12": ("yuv420p", "yuv420p"), "yuy2": ("yuv422p", "yuyv422")}
Y4M_FRAMES = 3
PATTERN_FRAMES = 8  # past the scrolling's wrap at every height here
FRAME_HEADER = b"FRAME\n"

# (layout, width, height, bytes cut off the Y4M's end: 0 keeps it whole)
CASES = [
    ("yv12", 33, 17, 0), ("yv12", 1, 1, 0), ("yv12", 3, 2, 0), ("yv12", 17, 1, 0), ("yv12", 2, 3, 0),
    ("yv12", 33, 17, 100),
    ("yuy2", 33, 17, 0), ("yuy2", 1, 1, 0), ("yuy2", 3, 2, 0), ("yuy2", 17, 1, 0), ("yuy2", 2, 3, 0),
    ("yuy2", 17, 1, 7),
]


def planes_size(layout, w, h):
    cw = (w + 1) // 2
    ch = (h + 1) // 2 if layout == "yv12" else h
    return w * h, cw * ch


def pack_yuy2(planes, w, h):
    """One 4:2:2 frame (Y, U, V planes) as YUY2 rows of ceil(w/2) pairs."""
    luma, chroma = planes_size("yuy2", w, h)
    cw = (w + 1) // 2
    y, u, v = planes[:luma], planes[luma:luma + chroma], planes[luma + chroma:]
    out = bytearray()
    for row in range(h):
        for c in range(cw):
            x = row * w + 2 * c
            out += bytes((y[x], u[row * cw + c], y[x + 1] if 2 * c + 1 < w else y[x], v[row * cw + c]))
    return bytes(out)


class Env:
    def __init__(self, a):
        self.runner, self.avihost, self.dump, self.work = a.runner, a.avihost, a.dump, a.work

    def path(self, name):
        return os.path.join(self.work, name)

    def wine(self, exe, args):
        r = subprocess.run([self.runner, exe] + args, capture_output=True, timeout=300)
        return r.returncode, r.stdout.decode(errors="replace").replace("\r", ""), \
            r.stderr.decode(errors="replace").replace("\r", "")

    def export(self, name, args, rc_want=0):
        out = self.path(name + ".avi")
        if os.path.exists(out):
            os.remove(out)
        # Paths as a user types them: avihost maps them for Wine.
        rc, stdout, stderr = self.wine(self.avihost, ["export"] + args + ["--no-audio", out])
        ok = check(rc == rc_want and re.search(r"^result 0: ", stdout, re.M),
                   "%s: avihost exit %d, not %d\n%s%s" % (name, rc, rc_want, stdout, stderr))
        return out if ok else None, stderr


def decode(path, pix_fmt):
    r = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-f", "rawvideo", "-pix_fmt", pix_fmt, "-"],
                       capture_output=True)
    return r.stdout, r.stderr.decode(errors="replace").strip()


def probed(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=width,height,nb_frames,nb_read_frames", "-of", "csv=p=0", path],
                       capture_output=True, text=True)
    return r.stdout.strip(), r.stderr.strip()


def same(name, what, got, want, frame_bytes):
    if got == want:
        return check(len(want) > 0, "%s: %s is empty" % (name, what))
    n = min(len(got), len(want))
    at = next((i for i in range(n) if got[i] != want[i]), n)
    return check(False, "%s: %s differs: %d bytes decoded, %d expected, first difference at byte %d of frame %d" %
                 (name, what, len(got), len(want), at % frame_bytes, at // frame_bytes))


def read_back(name, out, shape, pix_fmt, source, want):
    """ffprobe sees the size and every frame of shape (w, h, frames), and
    ffmpeg decodes the file in pix_fmt to the bytes want, made by source."""
    w, h, frames = shape
    probe, err = probed(out)
    check(probe == "%d,%d,%d,%d" % (w, h, frames, frames) and not err,
          "%s: ffprobe reads size and frames %r %s" % (name, probe, err))
    got, err = decode(out, pix_fmt)
    check(not err, "%s: ffmpeg complains: %s" % (name, err))
    same(name, "the decoded picture against " + source, got, want, max(1, len(want) // frames))


def y4m_case(env, layout, w, h, cut):
    name = "y4m-%s-%dx%d%s" % (layout, w, h, "-cut%d" % cut if cut else "")
    pix_fmt = FORMATS[layout][0]
    luma, chroma = planes_size(layout, w, h)
    frame_bytes = luma + 2 * chroma
    rng = random.Random(name)
    raw = bytes(rng.randrange(256) for _ in range(frame_bytes * Y4M_FRAMES))
    clip = env.path(name + ".y4m")
    r = subprocess.run(["ffmpeg", "-v", "error", "-y", "-nostdin", "-f", "rawvideo", "-pix_fmt", pix_fmt,
                        "-s", "%dx%d" % (w, h), "-r", "25", "-i", "-", "-strict", "-1", clip],
                       input=raw, capture_output=True)
    if not check(r.returncode == 0, "%s: ffmpeg cannot write the Y4M: %s" % (name, r.stderr.decode(errors="replace"))):
        return
    # The Y4M's frames as ffmpeg reads them, and as ffmpeg was given them.
    want, err = decode(clip, pix_fmt)
    check(not err and want == raw, "%s: ffmpeg does not read back the Y4M it wrote: %s" % (name, err))
    frames = Y4M_FRAMES
    if cut:
        with open(clip, "rb") as f:
            data = f.read()
        with open(clip, "wb") as f:
            f.write(data[:-cut])
        frames -= 1
        want = want[:frames * frame_bytes]

    # A file cut inside a frame is damaged: the whole frames before the cut
    # are exported, and the export is an error that says where the cut is.
    out, stderr = env.export(name, ["--y4m", clip], 1 if cut else 0)
    warning = re.search(r"^avihost: .*%s ends (\d+) bytes into frame (\d+) \(counting from 0\), "
                        r"which is left out \(at byte (\d+)\)$" % re.escape(os.path.basename(clip)), stderr, re.M)
    if cut:
        partial = len(FRAME_HEADER) + frame_bytes - cut
        size = os.path.getsize(clip)
        check(warning and warning.groups() == (str(partial), str(frames), str(size)),
              "%s: no error that frame %d ends after %d bytes, at byte %d\n%s" % (name, frames, partial, size, stderr))
    else:
        check(not warning, "%s: a whole file is called cut\n%s" % (name, stderr))
    if not out:
        return
    read_back(name, out, (w, h, frames), pix_fmt, "the Y4M's planes", want)
    if layout == "yuy2":
        stored, err = decode(out, "yuyv422")
        packed = b"".join(pack_yuy2(want[i:i + frame_bytes], w, h) for i in range(0, len(want), frame_bytes))
        same(name, "the stored pixel pairs", stored, packed, 4 * ((w + 1) // 2) * h)


def pattern_case(env, layout, w, h):
    name = "pattern-%s-%dx%d" % (layout, w, h)
    pix_fmt = FORMATS[layout][1]
    ref = env.path(name + ".ref")
    rc, _, stderr = env.wine(env.dump, ["video", layout, str(w), str(h), "0", str(PATTERN_FRAMES), winpath(ref)])
    if not check(rc == 0, "%s: the pattern dump failed: %s" % (name, stderr)):
        return
    with open(ref, "rb") as f:
        want = f.read()
    out, _ = env.export(name, ["--layout", layout, "--size", "%dx%d" % (w, h), "--frames", str(PATTERN_FRAMES)])
    if out:
        read_back(name, out, (w, h, PATTERN_FRAMES), pix_fmt, "renderDecodedFrame", want)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True)
    p.add_argument("--avihost", required=True)
    p.add_argument("--dump", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    env = Env(a)
    jobs = [(y4m_case, (env, layout, w, h, cut)) for layout, w, h, cut in CASES]
    jobs += [(pattern_case, (env, layout, w, h)) for layout, w, h, cut in CASES if not cut]
    # Each case is a few Wine runs that mostly wait for Wine to start.
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        for future in [pool.submit(f, *args) for f, args in jobs]:
            future.result()
    return finish()


if __name__ == "__main__":
    sys.exit(main())

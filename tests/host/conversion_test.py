#!/usr/bin/env python3
"""avihost's conversion between the host's layouts (--layout), one table of
cases: a source is exported in another layout than its own, ffmpeg decodes
the file, and the frames are compared with ffmpeg's own conversion of the
same source frames. YUV4MPEG2 files go to MPNG, which takes RGB only, and so
through the plug-in's compressed path; the other cases are uncompressed.
ffmpeg takes a Y4M file without a colour-range tag as BT.601 limited range
and honours XCOLORRANGE=FULL, as avihost must; the arithmetic differs in
rounding and chroma filtering, so the frames must agree to well above 40 dB
PSNR rather than byte for byte.

At odd sizes this ffmpeg's own conversion of 4:2:0 to RGB is off by up to
220 in places, so there the frames are compared with the BT.601 formula
itself, computed here from the file's planes: the arithmetic is the same,
and they must agree to one step."""
import argparse
import math
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402  (every run is looked at for a crash)

FRAMES = 6
DECODED = {"rgb": "bgr24", "yv12": "yuv420p", "yuy2": "yuyv422"}
MIN_PSNR = 40.0

# (name, source pixel format, extra ffmpeg output options, size, the layout
# avihost hands over, avihost's conversion text[, how the layout is chosen:
# "--layout" (the default), "codec" for MPNG's own choice without --layout,
# "own" for the source's own layout without a codec])
CASES = [
    ("4:2:0 to rgb", "yuv420p", [], (64, 48), "rgb", r"yv12 to rgb \(BT.601, limited range\)"),
    ("4:2:0 to rgb, odd size", "yuv420p", [], (33, 17), "rgb", r"yv12 to rgb \(BT.601, limited range\)"),
    ("4:2:0 full range to rgb, odd size", "yuv420p", ["-color_range", "pc"], (17, 9), "rgb",
     r"yv12 to rgb \(BT.601, full range\)"),
    ("4:2:2 to rgb", "yuv422p", [], (64, 48), "rgb", r"yuy2 to rgb \(BT.601, limited range\)"),
    ("4:2:0 full range to rgb", "yuv420p", ["-color_range", "pc"], (64, 48), "rgb",
     r"yv12 to rgb \(BT.601, full range\), as its tag XCOLORRANGE=FULL says"),
    ("4:2:0 to yuy2", "yuv420p", [], (64, 48), "yuy2", r"yv12 to yuy2$"),
    ("4:2:2 to yv12", "yuv422p", [], (64, 48), "yv12", r"yuy2 to yv12$"),
    ("bgra to yv12", "bgra", [], (64, 48), "yv12", r"rgb to yv12 \(BT.601, limited range\)"),
    ("bgra to yuy2", "bgra", [], (64, 48), "yuy2", r"rgb to yuy2 \(BT.601, limited range\)"),
    # MPNG takes rgb only: without --layout, the export converts to it.
    ("4:2:0 to what MPNG takes", "yuv420p", [], (64, 48), "rgb",
     r"yv12 to rgb \(BT.601, limited range\), as its tag XCOLORRANGE=LIMITED says; the codec MPNG takes rgb "
     r"frames, not yv12$", "codec"),
    ("4:2:2 to what MPNG takes", "yuv422p", [], (64, 48), "rgb",
     r"yuy2 to rgb \(BT.601, limited range\), as its tag XCOLORRANGE=LIMITED says; the codec MPNG takes rgb "
     r"frames, not yuy2$", "codec"),
    ("4:2:0 full range to what MPNG takes", "yuv420p", ["-color_range", "pc"], (64, 48), "rgb",
     r"yv12 to rgb \(BT.601, full range\), as its tag XCOLORRANGE=FULL says; the codec MPNG takes rgb frames, not "
     r"yv12$", "codec"),
    # An AVI file's YUV has no range flag, and is limited range: full-range
    # samples are brought into it, also in the source's own layout.
    ("4:2:0 full range as yv12", "yuv420p", ["-color_range", "pc"], (64, 48), "yv12",
     r"yv12, full range to limited range, as its tag XCOLORRANGE=FULL says$", "own"),
    ("4:2:0 full range to yv12", "yuv420p", ["-color_range", "pc"], (64, 48), "yv12",
     r"yv12, full range to limited range, as its tag XCOLORRANGE=FULL says$"),
    ("4:2:0 full range to yuy2", "yuv420p", ["-color_range", "pc"], (64, 48), "yuy2",
     r"yv12 to yuy2 \(full range to limited range\), as its tag XCOLORRANGE=FULL says$"),
    ("4:2:2 full range as yuy2", "yuv422p", ["-color_range", "pc"], (64, 48), "yuy2",
     r"yuy2, full range to limited range, as its tag XCOLORRANGE=FULL says$", "own"),
]


def formula_rgb(y4m, w, h, full):
    """The Y4M's 4:2:0 frames as BT.601 bgr24, each pixel from the chroma
    sample that covers it."""
    out = bytearray()
    cw, ch = (w + 1) // 2, (h + 1) // 2
    ys, cs = (255.0 / 219, 255.0 / 224) if not full else (1.0, 1.0)
    black = 0 if full else 16
    at = y4m.index(b"\n") + 1
    for _ in range(FRAMES):
        at = y4m.index(b"\n", at) + 1  # the FRAME line
        Y, U, V = y4m[at:at + w * h], y4m[at + w * h:at + w * h + cw * ch], y4m[at + w * h + cw * ch:]
        at += w * h + 2 * cw * ch
        for y in range(h):
            for x in range(w):
                luma = (Y[y * w + x] - black) * ys
                u = (U[(y // 2) * cw + x // 2] - 128) * cs
                v = (V[(y // 2) * cw + x // 2] - 128) * cs
                for c in (luma + 1.772 * u, luma - 0.344136 * u - 0.714136 * v, luma + 1.402 * v):
                    out.append(max(0, min(255, int(round(c)))))
    return bytes(out)


def psnr(a, b):
    if len(a) != len(b) or not a:
        return -1.0
    se = sum((x - y) * (x - y) for x, y in zip(a, b))
    return float("inf") if se == 0 else 10 * math.log10(255.0 * 255.0 * len(a) / se)


def decode(path, pix_fmt, extra=(), output=()):
    r = subprocess.run(["ffmpeg", "-v", "error", "-nostdin"] + list(extra) + ["-i", path, "-frames:v", str(FRAMES)] +
                       list(output) + ["-f", "rawvideo", "-pix_fmt", pix_fmt, "-"], capture_output=True)
    return r.stdout, r.stderr.decode(errors="replace").strip()


def run_case(a, name, source_fmt, options, size, layout, conversion, how="--layout"):
    w, h = size
    base = os.path.join(a.work, re.sub(r"[^a-z0-9]+", "-", name.lower()))
    # The picture: ffmpeg's test source with noise, so that every pixel and
    # chroma sample differs from its neighbours.
    # Planar RGB crops to odd sizes exactly.
    picture = "testsrc2=size=%dx%d:rate=25,noise=alls=20:allf=t,format=gbrp,crop=%d:%d:0:0" % (
        w + w % 2, h + h % 2, w, h)
    if source_fmt == "bgra":
        source = base + ".bgra"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", picture, "-frames:v", str(FRAMES),
                        "-pix_fmt", "bgra", "-f", "rawvideo", source], check=True)
        args = ["--bgra", source, "--size", "%dx%d" % (w, h)]
        reference_input = ["-f", "rawvideo", "-pix_fmt", "bgra", "-s", "%dx%d" % (w, h)]
    else:
        source = base + ".y4m"
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", picture, "-frames:v", str(FRAMES),
                        "-pix_fmt", source_fmt] + options + ["-strict", "-1", source], check=True)
        args = ["--y4m", source]
        reference_input = []
    out = base + ".avi"
    codec = ["--codec", "MPNG"] if layout == "rgb" else []
    chosen = ["--layout", layout] if how == "--layout" else []
    r = subprocess.run([a.runner, a.avihost, "-y", "export"] + args + chosen + ["--no-audio"] + codec +
                       [out], capture_output=True, text=True, timeout=300)
    shown = "%s: exit %d\n--- stdout\n%s--- stderr\n%s" % (name, r.returncode, r.stdout, r.stderr)
    if not check(r.returncode == 0, "%s: the export failed\n%s" % (name, shown)):
        return
    check(re.search(r"^conversion: +" + conversion, r.stdout, re.M), "%s: no /%s/\n%s" % (name, conversion, shown))
    if codec:
        check(re.search(r"^video: +PNG lossless video codec", r.stdout, re.M), "%s: not through MPNG\n%s" %
              (name, shown))
    got, err = decode(out, DECODED[layout])
    check(not err, "%s: ffmpeg reads the export with complaints: %s" % (name, err))
    if w % 2 or h % 2:
        with open(source, "rb") as f:
            want = formula_rgb(f.read(), w, h, "-color_range" in options)
        worst = max(abs(x - y) for x, y in zip(got, want)) if len(got) == len(want) else None
        print("  %-34s largest difference from the formula %s" % (name, worst))
        check(worst is not None and worst <= 1, "%s: the frames differ from the BT.601 formula by %s" % (name, worst))
        return
    # ffmpeg brings full-range YUV to the limited range a file without a
    # range flag has; RGB is full range whatever the source.
    limited = ["-vf", "scale=out_range=tv"] if "-color_range" in options and layout != "rgb" else []
    want, err = decode(source, DECODED[layout], reference_input, limited)
    check(not err, "%s: ffmpeg converts the source with complaints: %s" % (name, err))
    value = psnr(got, want)
    print("  %-34s %6.1f dB from ffmpeg's conversion" % (name, value))
    check(value > MIN_PSNR, "%s: %.1f dB from ffmpeg's conversion (%d and %d bytes), not above %.0f" %
          (name, value, len(got), len(want), MIN_PSNR))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True, help="wine-run of a prefix with MPNG")
    p.add_argument("--avihost", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    for case in CASES:
        run_case(a, *case)
    return finish("every conversion agrees with ffmpeg's")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""PNG-compressed exports through avihost and the whole plug-in, read back by
independent readers.

The MPNG codec is chosen the way a host does it: a settings blob whose video
FourCC names the codec (with a record carrying the codec's state: level, row
filter, match search and threads) is handed over with FLOUT_SETSTATE
(avihost export --state). Each export must pass the structure reader checks
(avi_check), be reported by ffprobe as PNG video with every frame, and
decode in ffmpeg to exactly the source pixels, frame for frame, whether the
codec worked on one thread or on many; every frame's PNG must pass pngcheck
and decode through libpng (netpbm's pngtopnm) to the same pixels. The state record must reach the
codec for real: level 0 stores, level 9 compresses, and both decode to the
same pixels.

Runs in the prefix that has the MPNG codec installed (wine-run-png).
"""
import argparse
import json
import os
import random
import struct
import subprocess
import sys
import tempfile
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402


def run(cmd, **kw):
    return subprocess.run(cmd, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **kw)


def source_frames(width, height, frames, seed):
    """BGRA frames, top row first: ffmpeg's moving test picture with noise,
    and a random fourth byte that the plug-in must ignore."""
    # The test picture comes in even sizes; planar RGB keeps odd crops exact.
    picture = "testsrc2=size=%dx%d:rate=25,format=gbrp,noise=alls=24:allf=t,crop=%d:%d:0:0" % (
        width + width % 2, height + height % 2, width, height)
    out = run(["ffmpeg", "-v", "error", "-f", "lavfi", "-i", picture,
               "-frames:v", str(frames), "-pix_fmt", "bgra", "-f", "rawvideo", "-"])
    data = bytearray(out.stdout)
    assert len(data) == width * height * 4 * frames, out.stderr.decode()
    rng = random.Random(seed)
    data[3::4] = bytes(rng.getrandbits(8) for _ in range(width * height * frames))
    return bytes(data)


def bgr24(bgra):
    out = bytearray(len(bgra) // 4 * 3)
    out[0::3] = bgra[0::4]
    out[1::3] = bgra[1::4]
    out[2::3] = bgra[2::4]
    return bytes(out)


def blob(fourcc, state=None):
    """The settings blob: tag, size, video FourCC, driver, N = 0, M records."""
    records = b""
    count = 0
    if state is not None:
        records = fourcc + struct.pack("<I", len(state)) + state * 3
        count = 1
    body = fourcc + struct.pack("<III", 0, 0, count) + records
    return struct.pack("<II", 0x00106600, 8 + len(body)) + body


def mpng_state(level, filt, strategy=0, threads=0):
    """Version 2: tag, version, the settings, three zero bytes, CRC-32."""
    body = b"MPNG" + bytes([2, level, filt, strategy, threads, 0, 0, 0])
    return body + struct.pack("<I", zlib.crc32(body))


def export(args, workdir, name, width, height, frames, source, state_blob):
    src = os.path.join(workdir, name + ".bgra")
    with open(src, "wb") as f:
        f.write(source)
    blob_path = os.path.join(workdir, name + ".blob")
    with open(blob_path, "wb") as f:
        f.write(state_blob)
    avi = os.path.join(workdir, name + ".avi")
    r = run([args.runner, args.avihost, "export", "--bgra", src, "--size", "%dx%d" % (width, height),
             "--rate", "25", "--frames", str(frames), "--state", blob_path, "-o", avi])
    check(r.returncode == 0, "%s: avihost export ended with %d: %s %s" %
          (name, r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")))
    return avi


def check_file(args, name, avi, width, height, frames, source):
    r = run([args.runner, args.check, avi, str(frames), "MPNG"])
    check(r.returncode == 0, "%s: structure reader: %s" % (name, r.stdout.decode(errors="replace")))

    probe = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_frames", "-show_entries",
                 "stream=codec_name,width,height,nb_read_frames", "-of", "json", avi])
    info = json.loads(probe.stdout or b"{}").get("streams", [{}])[0]
    check(info.get("codec_name") == "png", "%s: ffprobe sees codec %r" % (name, info.get("codec_name")))
    check((info.get("width"), info.get("height")) == (width, height),
          "%s: ffprobe sees %rx%r" % (name, info.get("width"), info.get("height")))
    check(info.get("nb_read_frames") == str(frames),
          "%s: ffprobe decoded %r frames, %d were exported" % (name, info.get("nb_read_frames"), frames))

    decoded = run(["ffmpeg", "-v", "error", "-i", avi, "-map", "0:v:0", "-f", "rawvideo", "-pix_fmt", "bgr24",
                   "-"]).stdout
    want = bgr24(source)
    size = width * height * 3
    check(len(decoded) == len(want), "%s: ffmpeg decoded %d bytes, the source has %d" % (name, len(decoded), len(want)))
    for n in range(min(len(decoded), len(want)) // size):
        if not check(decoded[n * size:(n + 1) * size] == want[n * size:(n + 1) * size],
                     "%s: frame %d differs from the source" % (name, n)):
            break


def rgb24(bgra):
    out = bytearray(len(bgra) // 4 * 3)
    out[0::3] = bgra[2::4]
    out[1::3] = bgra[1::4]
    out[2::3] = bgra[0::4]
    return bytes(out)


def ppm_pixels(ppm):
    """The pixels of a binary PPM image (P6, maximum 255)."""
    fields, at = [], 0
    while len(fields) < 4:
        while ppm[at:at + 1].isspace():
            at += 1
        end = at
        while end < len(ppm) and not ppm[end:end + 1].isspace():
            end += 1
        fields.append(ppm[at:end])
        at = end
    return fields, ppm[at + 1:]


def png_readers(workdir, name, avi, width, height, frames, source):
    """Every frame's PNG, as ffmpeg copies it out of the file, passes
    pngcheck and decodes through libpng (netpbm's pngtopnm) to the source's
    pixels."""
    folder = os.path.join(workdir, name + "-frames")
    os.makedirs(folder, exist_ok=True)
    r = run(["ffmpeg", "-v", "error", "-i", avi, "-map", "0:v:0", "-c:v", "copy", "-f", "image2",
             os.path.join(folder, "%04d.png")])
    pngs = sorted(os.path.join(folder, f) for f in os.listdir(folder))
    if not check(r.returncode == 0 and len(pngs) == frames, "%s: ffmpeg copied %d of %d frames out: %s" %
                 (name, len(pngs), frames, r.stderr.decode(errors="replace"))):
        return
    r = run(["pngcheck", "-q"] + pngs)
    check(r.returncode == 0, "%s: pngcheck: %s" % (name, (r.stdout + r.stderr).decode(errors="replace")))
    size = width * height * 4
    for n, png in enumerate(pngs):
        r = run(["pngtopnm", png])
        fields, pixels = ppm_pixels(r.stdout)
        if not check(r.returncode == 0 and fields == [b"P6", str(width).encode(), str(height).encode(), b"255"],
                     "%s: libpng read frame %d as %s: %s" % (name, n, fields, r.stderr.decode(errors="replace"))):
            break
        if not check(pixels == rgb24(source[n * size:(n + 1) * size]),
                     "%s: libpng decoded frame %d to other pixels" % (name, n)):
            break


def video_bytes(avi):
    probe = run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries", "packet=size", "-of", "json",
                 avi])
    return sum(int(p["size"]) for p in json.loads(probe.stdout or b"{}").get("packets", []))


def foreign_pngs(args, workdir):
    """MPNG's decoder reads PNG images of another writer: ffmpeg's, with the
    filter chosen per row (all five types occur) and with an alpha channel."""
    width, height = 61, 23
    source = source_frames(width, height, 1, seed=3)
    src = os.path.join(workdir, "foreign.bgra")
    with open(src, "wb") as f:
        f.write(source)
    pairs = []
    for pix in ["rgb24", "rgba"]:
        for pred in ["none", "sub", "up", "avg", "paeth", "mixed"]:
            png = os.path.join(workdir, "foreign-%s-%s.png" % (pix, pred))
            r = run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgra", "-s",
                     "%dx%d" % (width, height), "-i", src, "-c:v", "png", "-pred", pred, "-pix_fmt", pix,
                     "-frames:v", "1", png])
            if check(r.returncode == 0, "ffmpeg could not write %s" % png):
                pairs.append((pix, pred, png, png + ".bgr"))
    r = run([args.runner, args.decode, str(width), str(height)] + [x for p in pairs for x in p[2:]])
    check(r.returncode == 0, "MPNG refused a PNG of ffmpeg's: %s" % r.stderr.decode(errors="replace"))
    for pix, pred, png, out in pairs:
        if check(os.path.exists(out), "no pixels from ffmpeg's %s PNG (%s)" % (pix, pred)):
            with open(out, "rb") as f:
                check(f.read() == bgr24(source), "MPNG decoded ffmpeg's %s PNG (%s) to other pixels" % (pix, pred))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True)
    p.add_argument("--avihost", required=True)
    p.add_argument("--check", required=True)
    p.add_argument("--decode", required=True)
    args = p.parse_args()

    with tempfile.TemporaryDirectory(prefix="png-export-") as workdir:
        # Sizes: rows of whole words, rows that need padding in the bitmap
        # (33 x 3 = 99 bytes), and a larger picture.
        # With the codec's defaults (one thread per core), on one thread,
        # and on many threads with each way of matching.
        for width, height, frames, state in [(160, 120, 12, None), (33, 17, 5, None), (640, 360, 4, None),
                                             (1, 1, 3, mpng_state(6, 6, 3, 64)),
                                             (1279, 721, 3, mpng_state(6, 6, 3, 1)),
                                             (1279, 721, 3, mpng_state(6, 6, 3, 64)),
                                             (1280, 720, 2, mpng_state(6, 4, 0, 15)),
                                             (1280, 720, 2, mpng_state(1, 5, 1, 7)),
                                             (1280, 720, 2, mpng_state(6, 2, 2, 3))]:
            name = "mpng-%dx%d-%s" % (width, height, state.hex()[8:18] if state else "default")
            source = source_frames(width, height, frames, seed=width)
            avi = export(args, workdir, name, width, height, frames, source, blob(b"MPNG", state))
            check_file(args, name, avi, width, height, frames, source)
            png_readers(workdir, name, avi, width, height, frames, source)

        # The state record travels through the blob into the codec.
        width, height, frames = 160, 120, 6
        source = source_frames(width, height, frames, seed=7)
        stored = export(args, workdir, "level0", width, height, frames, source, blob(b"MPNG", mpng_state(0, 0)))
        packed = export(args, workdir, "level9", width, height, frames, source, blob(b"MPNG", mpng_state(9, 5)))
        check_file(args, "level0", stored, width, height, frames, source)
        check_file(args, "level9", packed, width, height, frames, source)
        raw = (width * 3 + 1) * height * frames
        stored_bytes, packed_bytes = video_bytes(stored), video_bytes(packed)
        print("video bytes: raw %d, level 0 %d, level 9 adaptive %d" % (raw, stored_bytes, packed_bytes))
        check(stored_bytes > raw, "level 0 (stored deflate blocks) must take more than the raw rows")
        check(packed_bytes < stored_bytes * 0.9, "level 9 must compress clearly below level 0")

        foreign_pngs(args, workdir)

    return finish("all PNG exports read back exactly")


if __name__ == "__main__":
    sys.exit(main())

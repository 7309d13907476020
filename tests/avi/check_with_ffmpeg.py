#!/usr/bin/env python3
"""Writes an AVI with avi_write_tool under Wine, then has independent readers
(ffprobe, ffmpeg, mediainfo) read it and compares what they return with what
went in. The content rules are those of avi_write_tool.cpp.

--mode full   compares every frame (as stored and as decoded) and all audio
--mode tail   for large files: counts and decodes every frame, compares all
              audio, and compares frames found by seeking near the end
Exits 77 (skipped) when the disk has too little room for the file.
"""
import argparse
import json
import os
import shutil
import subprocess
import sys

# The source tree stays free of compiled copies of the shared helpers.
sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish, winpath  # noqa: E402

SKIP = 77


def expected_frame(i, frame_bytes):
    base = bytes(range(256)) * (frame_bytes // 256 + 2)
    off = (7 * i) % 256
    f = bytearray(base[off:off + frame_bytes])
    f[0:4] = i.to_bytes(4, "little")
    return bytes(f)


def expected_audio(n):
    block = bytes(m % 251 for m in range(251))
    return (block * (n // 251 + 1))[:n]


def audio_bytes_written(frames, fps, rate, align):
    total, done = 0, 0
    for i in range(frames):
        due = (i + 1) * rate // fps
        total += (due - done) * align
        done = due
    return total


def run(cmd, **kw):
    return subprocess.run(cmd, check=True, stdout=subprocess.PIPE, **kw).stdout


def flip_rows(frame, width, height):
    row = width * 3
    return b"".join(frame[r * row:(r + 1) * row] for r in range(height - 1, -1, -1))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine-run", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--path", required=True)
    ap.add_argument("--frames", type=int, required=True)
    ap.add_argument("--width", type=int, required=True)
    ap.add_argument("--height", type=int, required=True)
    ap.add_argument("--fps", type=int, default=25)
    ap.add_argument("--audio-rate", type=int, default=0)
    ap.add_argument("--channels", type=int, default=2)
    ap.add_argument("--bits", type=int, default=16)
    ap.add_argument("--mode", choices=["full", "tail"], default="full")
    ap.add_argument("--min-size", type=int, default=0,
                    help="the file must be at least this large (bytes)")
    a = ap.parse_args()

    frame_bytes = a.width * a.height * 3
    align = a.channels * a.bits // 8
    audio_total = audio_bytes_written(a.frames, a.fps, a.audio_rate, align) if a.audio_rate else 0
    estimate = a.frames * (frame_bytes + 32) + audio_total * 2 + 64 * 1024 * 1024
    folder = os.path.dirname(os.path.abspath(a.path))
    os.makedirs(folder, exist_ok=True)
    free = shutil.disk_usage(folder).free
    if free < estimate + 512 * 1024 * 1024:
        print(f"SKIP: {free / 2**30:.1f} GiB free in {folder}, the test needs "
              f"{(estimate + 512 * 1024 * 1024) / 2**30:.1f} GiB")
        return SKIP

    try:
        out = run([a.wine_run, a.tool, winpath(a.path), str(a.frames), str(a.width),
                   str(a.height), str(a.fps), str(a.audio_rate), str(a.channels), str(a.bits)])
        print(out.decode(errors="replace").strip(), flush=True)
        size = os.path.getsize(a.path)
        print(f"file size {size} bytes", flush=True)
        check(size >= a.min_size, f"the file has {size} bytes, fewer than {a.min_size}")

        probe = json.loads(run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                                "stream=codec_type,nb_frames,nb_read_frames,width,height",
                                "-of", "json", a.path]))
        streams = {s["codec_type"]: s for s in probe["streams"]}
        v = streams.get("video", {})
        check(int(v.get("nb_read_frames", -1)) == a.frames,
              f"ffprobe decodes {v.get('nb_read_frames')} frames of {a.frames}")
        check(int(v.get("nb_frames", -1)) == a.frames,
              f"the header claims {v.get('nb_frames')} frames of {a.frames}")
        check(v.get("width") == a.width and v.get("height") == a.height,
              f"frame size {v.get('width')}x{v.get('height')}")
        check(("audio" in streams) == bool(a.audio_rate), "audio stream present as written")

        mi = run(["mediainfo", "--Inform=Video;%FrameCount%", a.path]).decode().strip()
        check(mi == str(a.frames), f"mediainfo counts {mi!r} frames of {a.frames}")

        if a.audio_rate:
            fmt = "u8" if a.bits == 8 else "s16le"
            pcm = run(["ffmpeg", "-v", "error", "-i", a.path, "-map", "0:a", "-f", fmt, "-"])
            check(len(pcm) == audio_total,
                  f"ffmpeg decodes {len(pcm)} audio bytes of {audio_total}")
            check(pcm == expected_audio(audio_total), "decoded audio equals what went in")

        if a.mode == "full":
            raw = run(["ffmpeg", "-v", "error", "-i", a.path, "-map", "0:v", "-c", "copy",
                       "-f", "rawvideo", "-"])
            check(len(raw) == a.frames * frame_bytes, "stored frames: total size")
            dec = run(["ffmpeg", "-v", "error", "-i", a.path, "-map", "0:v", "-f", "rawvideo",
                       "-pix_fmt", "bgr24", "-"])
            check(len(dec) == a.frames * frame_bytes, "decoded frames: total size")
            for i in range(a.frames):
                want = expected_frame(i, frame_bytes)
                got = raw[i * frame_bytes:(i + 1) * frame_bytes]
                if not check(got == want, f"stored frame {i} equals what went in"):
                    break
                # A bottom-up DIB decodes to rows in the opposite order.
                got = flip_rows(dec[i * frame_bytes:(i + 1) * frame_bytes], a.width, a.height)
                if not check(got == want, f"decoded frame {i} equals what went in"):
                    break
        else:
            picks = sorted({a.frames - 1, a.frames - 2, a.frames - 25, a.frames // 2, 1})
            # ffmpeg starts at the first frame whose time is at or after the
            # seek point, so seek a little before frame i's own time.
            for i in picks:
                t = f"{(i - 0.25) / a.fps:.4f}"
                got = run(["ffmpeg", "-v", "error", "-ss", t, "-i", a.path, "-map", "0:v",
                           "-c", "copy", "-frames:v", "1", "-f", "rawvideo", "-"])
                check(got == expected_frame(i, frame_bytes),
                      f"seeking to {t} s finds frame {i} as it went in")
            i = a.frames - 1
            t = f"{(i - 0.25) / a.fps:.4f}"
            dec = run(["ffmpeg", "-v", "error", "-ss", t, "-i", a.path, "-map", "0:v",
                       "-frames:v", "1", "-f", "rawvideo", "-pix_fmt", "bgr24", "-"])
            check(flip_rows(dec, a.width, a.height) == expected_frame(i, frame_bytes),
                  f"the last frame decodes after a seek as it went in")
    finally:
        if os.path.exists(a.path):
            os.remove(a.path)

    return finish()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Sources read from the front: every source kind (YUV4MPEG2, raw BGRA, WAV)
through a pipe on standard input ("-"), a pipe named /dev/stdin, and a FIFO
that ffmpeg writes into, each export checked by ffprobe's frame and sample
counts, and a FIFO whose writer comes only after avihost opened it. A writer
to a pipe cannot go back, so ffmpeg's WAV there says
0xFFFFFFFF for its sizes, which must read as "to the end". An empty pipe is
an error with a message and no file, never an empty export; a pipe cannot be
read twice, so --two-pass refuses one."""
import argparse
import os
import re
import subprocess
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402  (every run is looked at for a crash)

W, H, FRAMES = 64, 48, 12
LAVFI = "testsrc2=size=%dx%d:rate=25" % (W, H)
# ffmpeg's command for each source kind, writing to "-" (what it writes is
# the same for every transport); the avihost option; what ffprobe must count.
SOURCES = {
    "y4m": (["-f", "lavfi", "-i", LAVFI, "-frames:v", str(FRAMES), "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe"],
            ["--no-audio", "--y4m"]),
    "bgra": (["-f", "lavfi", "-i", LAVFI, "-frames:v", str(FRAMES), "-pix_fmt", "bgra", "-f", "rawvideo"],
             ["--no-audio", "--size", "%dx%d" % (W, H), "--bgra"]),
    "wav": (["-f", "lavfi", "-i", "sine=frequency=440:sample_rate=44100:duration=1", "-ac", "2", "-f", "wav"],
            ["--size", "%dx%d" % (W, H), "--frames", "15", "--wav"]),
}
# 15 frames at 30000/1001 fps last 22,072 sample frames at 44,100 Hz.
WAV_SAMPLES = round(15 * 1001 * 44100 / 30000)


def ffmpeg_cmd(kind, target):
    return ["ffmpeg", "-v", "error", "-nostdin", "-y"] + SOURCES[kind][0] + [target]


def counts(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_type,nb_read_frames", "-of", "compact=p=0", path], capture_output=True, text=True)
    out = {}
    for line in r.stdout.splitlines():
        d = dict(kv.split("=", 1) for kv in line.split("|"))
        out[d["codec_type"]] = int(d.get("nb_read_frames", -1))
    return out


def samples(path):
    r = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le", "-"], capture_output=True)
    return len(r.stdout) // 4


class Env:
    def __init__(self, a):
        self.runner, self.avihost, self.work = a.runner, a.avihost, a.work

    def path(self, name):
        return os.path.join(self.work, name)

    def avihost_cmd(self, args):
        return [self.runner, self.avihost, "-y", "export"] + args


def run_transport(env, kind, transport):
    """avihost reads kind through transport; returns (rc, stdout, stderr)."""
    out = env.path("%s-%s.avi" % (kind, transport))
    if os.path.exists(out):
        os.remove(out)
    option = SOURCES[kind][1]
    if transport.startswith("fifo"):
        fifo = env.path(kind + ".fifo")
        if os.path.exists(fifo):
            os.remove(fifo)
        os.mkfifo(fifo)
        # A writer that comes after avihost has opened the FIFO.
        delay = ["sleep 2;"] if transport == "fifo-late" else []
        writer = subprocess.Popen(["sh", "-c", " ".join(delay + ['exec "$@"', "--"]), "sh"] + ffmpeg_cmd(kind, fifo))
        try:
            r = subprocess.run(env.avihost_cmd(option + [fifo, out]), capture_output=True, text=True, timeout=300)
        finally:
            # A writer whose reader never came blocks in its open for ever.
            stop(writer)
    else:
        name = "-" if transport == "stdin" else "/dev/stdin"
        writer = subprocess.Popen(ffmpeg_cmd(kind, "-"), stdout=subprocess.PIPE)
        try:
            r = subprocess.run(env.avihost_cmd(option + [name, out]), stdin=writer.stdout, capture_output=True,
                               text=True, timeout=300)
        finally:
            writer.stdout.close()
            stop(writer)
    return r, out


def stop(writer):
    try:
        writer.wait(timeout=30)
    except subprocess.TimeoutExpired:
        writer.kill()
        writer.wait()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True)
    p.add_argument("--avihost", required=True)
    p.add_argument("--work", required=True)
    env = Env(p.parse_args())
    os.makedirs(env.work, exist_ok=True)

    for kind in SOURCES:
        for transport in ("stdin", "dev-stdin", "fifo") + (("fifo-late",) if kind == "y4m" else ()):
            name = "%s through %s" % (kind, transport)
            r, out = run_transport(env, kind, transport)
            shown = "%s: exit %d\n--- stdout\n%s--- stderr\n%s" % (name, r.returncode, r.stdout, r.stderr)
            if not check(r.returncode == 0 and os.path.exists(out), "%s: the export failed\n%s" % (name, shown)):
                continue
            got = counts(out)
            if kind == "wav":
                check(got.get("video") == 15 and samples(out) == WAV_SAMPLES,
                      "%s: ffprobe reads %s, %d sample frames, not 15 frames and %d" %
                      (name, got, samples(out), WAV_SAMPLES))
            else:
                check(got.get("video") == FRAMES, "%s: ffprobe reads %s, not %d frames" % (name, got, FRAMES))
            print("  %s: %s" % (name, got))

    # An empty pipe (its writer gone without a byte) and /dev/null for each
    # kind: an error and no file.
    for kind, pattern in (("y4m", r"standard input is empty: it holds no YUV4MPEG2 header"),
                          ("bgra", r"standard input holds no frame"),
                          ("wav", r"standard input is empty: it holds no WAV header")):
        for empty in ("pipe", "/dev/null"):
            out = env.path("empty-%s.avi" % kind)
            if empty == "pipe":
                read_end, write_end = os.pipe()
                os.close(write_end)
                stdin = read_end
            else:
                stdin = subprocess.DEVNULL
            try:
                r = subprocess.run(env.avihost_cmd(SOURCES[kind][1] + ["-", out]), stdin=stdin,
                                   capture_output=True, text=True, timeout=300)
            finally:
                if empty == "pipe":
                    os.close(read_end)
            shown = "empty %s from %s: exit %d\n--- stdout\n%s--- stderr\n%s" % (kind, empty, r.returncode,
                                                                                 r.stdout, r.stderr)
            check(r.returncode == 1 and re.search(pattern, r.stderr), "not refused as it should: " + shown)
            check(not os.path.exists(out), "a file was written: " + shown)

    # Two passes need a source that can be read again.
    writer = subprocess.Popen(ffmpeg_cmd("y4m", "-"), stdout=subprocess.PIPE)
    try:
        r = subprocess.run(env.avihost_cmd(["--two-pass", "--no-audio", "--y4m", "-", env.path("twice.avi")]),
                           stdin=writer.stdout, capture_output=True, text=True, timeout=300)
    finally:
        writer.stdout.close()
        stop(writer)
    check(r.returncode == 1 and re.search(r"--two-pass reads the video twice, and standard input can be read only "
                                          r"once", r.stderr), "two passes from a pipe: %s %s" % (r.stdout, r.stderr))
    return finish("every source reads from a pipe and a FIFO")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""One writer filling both of an export's FIFOs, the video's (YUV4MPEG2) and
the audio's (WAV), in the orders a writer may take, one table of cases: one
ffmpeg writing both outputs as it encodes, a writer that sends all of its
audio before any video, and one that sends all of its video first. Pipes
hold 64 KiB, and each writer sends more than that to one FIFO before it
touches the other, so a reader that waits on one FIFO while the writer waits
on the other hangs. avihost reads each source on its own thread: every
case ends, and ffprobe reads every frame and sample frame. A writer that
goes quiet for more than 10 s in the middle gets its FIFO named on standard
error, and the export still ends whole once it goes on."""
import argparse
import os
import re
import struct
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402  (every run is looked at for a crash)

W, H, FPS, RATE = 160, 120, 25, 44100
FRAME = b"FRAME\n" + bytes(W * H * 3 // 2)
Y4M_HEADER = b"YUV4MPEG2 W%d H%d F%d:1 C420jpeg\n" % (W, H, FPS)


def wav(seconds):
    data = bytes(4 * int(RATE * seconds))
    fmt = struct.pack("<HHIIHH", 1, 2, RATE, RATE * 4, 4, 16)
    return b"RIFF" + struct.pack("<I", 4 + 8 + len(fmt) + 8 + len(data)) + b"WAVE" + b"fmt " + \
        struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(data)) + data


def ffmpeg_both(video, audio):
    """ffmpeg encoding two outputs at once, each 2 s long."""
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=%d" %
                    (W, H, FPS), "-f", "lavfi", "-i", "sine=frequency=440:sample_rate=%d" % RATE,
                    "-map", "0:v", "-t", "2", "-pix_fmt", "yuv420p", "-f", "yuv4mpegpipe", video,
                    "-map", "1:a", "-t", "2", "-ac", "2", "-f", "wav", audio], capture_output=True, timeout=120)


def in_order(parts):
    """A writer that opens both FIFOs and sends parts, (FIFO, bytes, pause
    after) in turn."""
    def write(video, audio):
        files = {}
        try:
            files["video"] = open(video, "wb")
            files["audio"] = open(audio, "wb")
            for which, data, pause in parts:
                files[which].write(data)
                files[which].flush()
                time.sleep(pause)
        except BrokenPipeError:
            pass  # avihost has gone
        finally:
            for f in files.values():
                try:
                    f.close()
                except BrokenPipeError:
                    pass
    return write


# (name, writer, frames and sample frames ffprobe must read, a pattern that
# must be on standard error or None for no avihost line at all)
CASES = [
    ("one ffmpeg writing both", ffmpeg_both, 50, 2 * RATE, None),
    ("all the audio first", in_order([("audio", wav(2), 0), ("video", Y4M_HEADER + FRAME * 50, 0)]),
     50, 2 * RATE, None),
    ("all the video first", in_order([("video", Y4M_HEADER + FRAME * 12, 0), ("audio", wav(12 / FPS), 0)]),
     12, 12 * RATE // FPS, None),
    ("a writer that goes quiet", in_order([("audio", wav(0.4), 0), ("video", Y4M_HEADER + FRAME * 5, 11),
                                           ("video", FRAME * 5, 0)]),
     10, 10 * RATE // FPS, r"^avihost: warning: {video} has given nothing for 10 s; avihost waits for it$"),
]


def read_back(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=nb_read_frames", "-of", "csv=p=0", path], capture_output=True, text=True)
    a = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a", "-f", "s16le", "-"], capture_output=True)
    frames = r.stdout.strip()
    return (int(frames) if frames.isdigit() else None), len(a.stdout) // 4


def run_case(a, name, writer, frames, samples, pattern):
    base = os.path.join(a.work, re.sub(r"[^a-z0-9]+", "-", name))
    video, audio, out = base + ".y4m.fifo", base + ".wav.fifo", base + ".avi"
    for f in (video, audio, out):
        if os.path.exists(f):
            os.remove(f)
    os.mkfifo(video)
    os.mkfifo(audio)
    thread = threading.Thread(target=writer, args=(video, audio))
    thread.start()
    try:
        r = subprocess.run([a.runner, a.avihost, "-y", "export", "--y4m", video, "--wav", audio, out],
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)
        rc, stdout, stderr = r.returncode, r.stdout, r.stderr
    except subprocess.TimeoutExpired as e:
        rc, stdout, stderr = None, (e.stdout or b"").decode(errors="replace"), (e.stderr or b"").decode(errors="replace")
    finally:
        # A writer still waiting for its reader in an open, or blocked in a
        # write: readers of our own let it go.
        for fifo in (video, audio):
            fd = os.open(fifo, os.O_RDONLY | os.O_NONBLOCK)
            deadline = time.time() + 30
            while thread.is_alive() and time.time() < deadline:
                try:
                    if not os.read(fd, 1 << 16):
                        time.sleep(0.05)
                except BlockingIOError:
                    time.sleep(0.05)
                thread.join(0.01)
            os.close(fd)
        thread.join(30)
    shown = "%s: exit %s\n--- stdout\n%s--- stderr\n%s" % (name, rc, stdout, stderr)
    if not check(rc == 0, "%s: %s\n%s" % (name, "hangs" if rc is None else "the export failed", shown)):
        return
    lines = [line for line in stderr.splitlines() if line.startswith("avihost:")]
    if pattern is None:
        check(not lines, "%s: avihost lines on standard error\n%s" % (name, shown))
    else:
        want = pattern.format(video=re.escape(video))
        check(len(lines) == 1 and re.match(want, lines[0]), "%s: not one line /%s/\n%s" % (name, want, shown))
    got = read_back(out)
    check(got == (frames, samples), "%s: ffprobe reads %s frames and sample frames, not %s\n%s" %
          (name, got, (frames, samples), shown))
    print("  %-26s %s frames, %s sample frames" % (name, got[0], got[1]))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True)
    p.add_argument("--avihost", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    for case in CASES:
        run_case(a, *case)
    return finish("every order in which one writer fills both FIFOs is read")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""SIGTERM and SIGHUP during an export, as scripts stop a program: through
timeout(1) (which signals its child and then its whole process group) and by
kill of the runner's process id, one table of cases. They stop the export as
Ctrl-C does: the video stops at the next frame, the plug-in finishes the
file, the stop line and the result name the signal, and avihost exits with
143 or 129; four of them end it at once (the file left unfinished), with the
same status.

The source is a Y4M FIFO whose writer sends 20 frames, pauses while the
signal comes, then sends 5 more and ends; the tone goes with it. ffprobe then
reads every frame avihost reported, as the header's frame count says, and
ffmpeg decodes every audio sample frame delivered."""
import argparse
import os
import re
import signal
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, crash_report, finish  # noqa: E402

W, H, BEFORE, AFTER = 64, 48, 20, 5
HEADER = b"YUV4MPEG2 W%d H%d F25:1 C420jpeg\n" % (W, H)
FRAME = b"FRAME\n" + bytes(W * H * 3 // 2)
PAUSE = 3.0
# The pause in which timeout's signal comes: after Wine has started.
TIMEOUT_SECONDS = 6


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_type,nb_frames,nb_read_frames", "-of", "compact=p=0", path],
                       capture_output=True, text=True)
    found = [dict(kv.split("=", 1) for kv in line.split("|")) for line in r.stdout.splitlines()]
    return {s["codec_type"]: s for s in found}, r.stderr.strip()


class Fifo:
    """The Y4M FIFO and its writer, which pauses after BEFORE frames until
    resume() (or PAUSE seconds after it was told to)."""

    def __init__(self, path):
        self.path = path
        if os.path.exists(path):
            os.remove(path)
        os.mkfifo(path)
        self.written = threading.Event()
        self.resume = threading.Event()
        self.thread = threading.Thread(target=self.write)
        self.thread.start()

    def write(self):
        try:
            with open(self.path, "wb") as f:
                f.write(HEADER + FRAME * BEFORE)
                f.flush()
                self.written.set()
                self.resume.wait(120)
                f.write(FRAME * AFTER)
        except BrokenPipeError:
            pass  # avihost ended at once

    def end(self):
        self.resume.set()
        if not self.written.is_set():
            # A reader that never came: open the FIFO to let the writer go.
            try:
                os.close(os.open(self.path, os.O_RDONLY | os.O_NONBLOCK))
            except OSError:
                pass
        self.thread.join()
        os.remove(self.path)


def start(a, out, fifo, prefix=()):
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    # A process group of its own, as a shell gives a command it runs.
    return subprocess.Popen(list(prefix) + [a.runner, a.avihost, "-y", "export", "--y4m", fifo, "--tone", out],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=env,
                            start_new_session=True)


def finish_run(proc, name):
    try:
        stdout, stderr = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        stdout, stderr = proc.communicate()
        check(False, "%s: avihost did not end within two minutes of the signal" % name)
    return stdout.decode(errors="replace"), stderr.decode(errors="replace")


def check_stopped(name, signame, status, out, stdout, stderr, rc):
    shown = "%s: exit %s\n--- stdout\n%s--- stderr\n%s" % (name, rc, stdout, stderr)
    check(crash_report(stdout, stderr) is None, "%s: a crash\n%s" % (name, shown))
    check(rc == status, "%s: exit %s, not %d\n%s" % (name, rc, status, shown))
    lines = stdout.strip().splitlines()
    check(lines and re.match(r"^result 0: the export was stopped by %s after \d+ frames; the plug-in finished the "
                             r"file$" % signame, lines[-1]),
          "%s: the last line does not say that %s stopped the export\n%s" % (name, signame, shown))
    check(re.search(r"^stopped: +by %s after \d+ frames; the plug-in finished the file$" % signame, stdout, re.M),
          "%s: no stop line\n%s" % (name, shown))
    announced = re.findall(r"^avihost: .*$", stderr, re.M)
    check(announced == ["avihost: stopping at the next frame on %s; the plug-in finishes the file (3 more %s end at "
                        "once and leave it unfinished)" % (signame, signame)],
          "%s: the stop is not announced once, alone\n%s" % (name, shown))
    reported = re.search(r"^reported: +(\d+) frames", stdout, re.M)
    delivered = re.search(r"^delivered: +(\d+) frames, (\d+) audio sample frames", stdout, re.M)
    if not check(reported and delivered, "%s: avihost does not report what it wrote\n%s" % (name, shown)):
        return
    frames = int(reported.group(1))
    # The signal came in the pause, before the frames after it were sent: the
    # video stops at the next frame (how many came before depends on how far
    # avihost reads ahead).
    check(0 < frames <= BEFORE + 1 and frames == int(delivered.group(1)),
          "%s: %d frames reported, %s delivered; the signal came after %d\n%s" %
          (name, frames, delivered.group(1), BEFORE, shown))
    streams, err = probe(out)
    check(not err, "%s: ffprobe complains: %s" % (name, err))
    video = streams.get("video", {})
    check(video.get("nb_read_frames") == str(frames) and video.get("nb_frames") == str(frames),
          "%s: ffprobe reads %s frames (header %s), avihost reported %d" %
          (name, video.get("nb_read_frames"), video.get("nb_frames"), frames))
    samples = int(delivered.group(2))
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", out, "-map", "0:a", "-f", "s16le", "-"], capture_output=True)
    check(samples > 0 and len(pcm.stdout) == 4 * samples and not pcm.stderr,
          "%s: ffmpeg decodes %d sample frames of the %d delivered: %s" %
          (name, len(pcm.stdout) // 4, samples, pcm.stderr.decode(errors="replace")))
    print("  %s: exit %d after %d frames, %d sample frames" % (name, rc, frames, samples))


def signal_case(a, name, signame, status, how, count=1):
    out = os.path.join(a.work, name.replace(" ", "-") + ".avi")
    if os.path.exists(out):
        os.remove(out)
    fifo = Fifo(os.path.join(a.work, "source.fifo"))
    if how == "timeout":
        # timeout's own status would be 124; --preserve-status gives avihost's.
        proc = start(a, out, fifo.path, ["timeout", "--preserve-status", "-s", signame[3:], str(TIMEOUT_SECONDS)])
    else:
        proc = start(a, out, fifo.path)
    try:
        check(fifo.written.wait(120), "%s: avihost never read the source" % name)
        if how == "timeout":
            deadline = time.time() + TIMEOUT_SECONDS + 30
            while time.time() < deadline and not os.path.exists(out):
                time.sleep(0.05)
            time.sleep(TIMEOUT_SECONDS + 1)  # past the moment timeout signals
        else:
            time.sleep(1)
            for _ in range(count):
                os.kill(proc.pid, getattr(signal, signame))
                time.sleep(0.3)  # apart, so that the kernel does not merge them
        time.sleep(PAUSE if how != "timeout" else 0)
    finally:
        fifo.resume.set()
    stdout, stderr = finish_run(proc, name)
    fifo.end()
    if count < 4:
        check_stopped(name, signame, status, out, stdout, stderr, proc.returncode)
        return
    shown = "%s: exit %s\n--- stdout\n%s--- stderr\n%s" % (name, proc.returncode, stdout, stderr)
    check(proc.returncode == status, "%s: exit %s, not %d\n%s" % (name, proc.returncode, status, shown))
    check(re.search(r"^avihost: ended at once by %s; the file is left unfinished$" % signame, stderr, re.M),
          "%s: no word of the file left unfinished\n%s" % (name, shown))
    check(not re.search(r"^result ", stdout, re.M), "%s: a result after ending at once\n%s" % (name, shown))


CASES = [
    ("timeout", "SIGTERM", 143, "timeout", 1),
    ("kill", "SIGTERM", 143, "kill", 1),
    ("kill -HUP", "SIGHUP", 129, "kill", 1),
    ("four SIGTERM", "SIGTERM", 143, "kill", 4),
]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True)
    p.add_argument("--avihost", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    for name, signame, status, how, count in CASES:
        signal_case(a, name, signame, status, how, count)
    return finish("SIGTERM and SIGHUP leave a complete file")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Ctrl-C during an export: real SIGINTs to the avihost process under Wine,
with standard input not a terminal, one table of cases.

- one SIGINT, as a terminal sends it;
- one to the process and one to its group at once, as `timeout -s INT` sends
  them: still one stop, and the file is finished;
- one while avihost waits in a read for the source (a FIFO whose writer
  pauses): the video stops at the next frame once the source goes on;
- one after the last frame, while the plug-in finishes the file (a test
  plug-in in front of the real one holds it there): no read comes after it,
  and avihost still exits 130;
- four during a pause of the source, which end avihost at once (the file is
  left unfinished).

Where the plug-in finishes the file, avihost prints what was written, its
last line says the export was stopped, it exits 130, and ffprobe reads every
frame reported, as the header's frame count says."""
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


def probe(path):
    """Per stream: type, the header's frame count and the frames read."""
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_type,nb_frames,nb_read_frames,duration", "-of", "compact=p=0", path],
                       capture_output=True, text=True)
    streams = [dict(kv.split("=", 1) for kv in line.split("|")) for line in r.stdout.splitlines()]
    return {s["codec_type"]: s for s in streams}, r.stderr.strip()


def wait_for_growth(proc, out, size):
    # Once the file has grown past size, frames are flowing. The writer makes
    # the file 16 MiB long before its first chunk (it grows ahead of the
    # data in 8 MiB steps) and flushes its header first, so only a size past
    # that says that data has been written.
    deadline = time.time() + 120
    while time.time() < deadline and proc.poll() is None:
        if os.path.exists(out) and os.path.getsize(out) > size:
            return True
        time.sleep(0.05)
    return False


def once(proc):
    proc.send_signal(signal.SIGINT)


def as_timeout_does(proc):
    proc.send_signal(signal.SIGINT)
    os.killpg(os.getpgid(proc.pid), signal.SIGINT)


def communicate(proc, name):
    try:
        stdout, stderr = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        check(False, "%s: avihost did not end within two minutes of Ctrl-C" % name)
    return stdout.decode(errors="replace"), stderr.decode(errors="replace")


def check_finished(name, out, stdout, stderr, rc, audio=True):
    shown = "%s: exit %s\n--- stdout\n%s--- stderr\n%s" % (name, rc, stdout, stderr)
    check(crash_report(stdout, stderr) is None, "%s: a crash\n%s" % (name, shown))
    check(rc == 130, "%s: exit %s after Ctrl-C, not 130\n%s" % (name, rc, shown))
    lines = stdout.strip().splitlines()
    check(lines and re.match(r"^result 0: the export was stopped by Ctrl-C after \d+ frames; the plug-in finished "
                             r"the file$", lines[-1]), "%s: the last line does not say the export was stopped\n%s" %
          (name, shown))
    check(len(re.findall(r"stopping at the next frame", stderr)) == 1,
          "%s: the stop is not announced once\n%s" % (name, shown))
    reported = re.search(r"^reported: +(\d+) frames", stdout, re.M)
    delivered = re.search(r"^delivered: +(\d+) frames, (\d+) audio sample frames", stdout, re.M)
    if not check(reported and delivered, "%s: avihost does not report what it wrote\n%s" % (name, shown)):
        return
    frames = int(reported.group(1))
    check(frames > 0 and frames == int(delivered.group(1)), "%s: frames delivered and reported disagree\n%s" %
          (name, shown))
    streams, err = probe(out)
    check(not err, "%s: ffprobe complains: %s" % (name, err))
    video = streams.get("video", {})
    check(video.get("nb_read_frames") == str(frames) and video.get("nb_frames") == str(frames),
          "%s: ffprobe reads %s frames (header %s), avihost reported %d" %
          (name, video.get("nb_read_frames"), video.get("nb_frames"), frames))
    if not audio:
        return
    # The audio reaches the last frame, and every sample frame delivered
    # decodes.
    samples = int(delivered.group(2))
    per_frame = 1001 * 48000 / 30000
    check((frames - 1) * per_frame <= samples <= (frames + 1) * per_frame,
          "%s: %d sample frames delivered for %d frames" % (name, samples, frames))
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", out, "-map", "0:a", "-f", "s16le", "-"], capture_output=True)
    check(len(pcm.stdout) == 4 * samples and not pcm.stderr,
          "%s: ffmpeg decodes %d sample frames of the %d delivered: %s" %
          (name, len(pcm.stdout) // 4, samples, pcm.stderr.decode(errors="replace")))
    print("  %s: stopped after %d frames, %d sample frames" % (name, frames, samples))


def pattern_case(a, name, send):
    out = os.path.join(a.work, name.replace(" ", "-") + ".avi")
    if os.path.exists(out):
        os.remove(out)
    # A group of its own, as a shell gives a command it runs.
    proc = subprocess.Popen([a.runner, a.avihost, "export", "--frames", "1000000", "--size", "160x120", out],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                            start_new_session=True)
    check(wait_for_growth(proc, out, 16 << 20), "%s: the export ended before it could be interrupted" % name)
    send(proc)
    stdout, stderr = communicate(proc, name)
    check_finished(name, out, stdout, stderr, proc.returncode)
    os.remove(out)


def paused_source_case(a, name, interrupts):
    """The interrupts come while avihost waits in a read for the source,
    which then sends five more frames and ends."""
    out = os.path.join(a.work, "paused.avi")
    fifo = os.path.join(a.work, "paused.fifo")
    for f in (out, fifo):
        if os.path.exists(f):
            os.remove(f)
    os.mkfifo(fifo)
    header = b"YUV4MPEG2 W64 H48 F25:1 C420jpeg\n"
    frame = b"FRAME\n" + bytes(64 * 48 * 3 // 2)
    proc = subprocess.Popen([a.runner, a.avihost, "export", "--y4m", fifo, "--no-audio", out],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    opened = {}

    def write():
        with open(fifo, "wb") as f:
            opened["file"] = f
            f.write(header + frame * 20)
            f.flush()
            opened["written"] = True
            time.sleep(3)  # the pause, during which the interrupts come
            try:
                f.write(frame * 5)
            except BrokenPipeError:
                pass  # avihost ended at once

    writer = threading.Thread(target=write)
    writer.start()
    deadline = time.time() + 120
    while time.time() < deadline and not opened.get("written"):
        time.sleep(0.05)
    time.sleep(1)
    for _ in range(interrupts):
        # Apart, so that the kernel does not merge them into one.
        proc.send_signal(signal.SIGINT)
        time.sleep(0.3)
    writer.join()
    stdout, stderr = communicate(proc, name)
    os.remove(fifo)
    if interrupts < 4:
        check_finished(name, out, stdout, stderr, proc.returncode, audio=False)
        return
    shown = "%s: exit %s\n--- stdout\n%s--- stderr\n%s" % (name, proc.returncode, stdout, stderr)
    check(proc.returncode == 130, "%s: exit %s, not 130\n%s" % (name, proc.returncode, shown))
    check(re.search(r"^avihost: ended at once by Ctrl-C; the file is left unfinished$", stderr, re.M),
          "%s: no word of the file left unfinished\n%s" % (name, shown))
    check(not re.search(r"^result ", stdout, re.M), "%s: a result after ending at once\n%s" % (name, shown))


def finishing_case(a, name):
    """One Ctrl-C once the video has ended, while the plug-in finishes the
    file: the relay plug-in says on standard error when the host has said
    that the video has ended, and holds the real plug-in for 3 seconds."""
    out = os.path.join(a.work, "finishing.avi")
    if os.path.exists(out):
        os.remove(out)
    env = dict(os.environ, RELAY_PLUGIN="slow-end")
    proc = subprocess.Popen([a.runner, a.avihost, "--dll", a.plugin, "export", "--frames", "30", "--size",
                             "160x120", out], stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env)
    ended = threading.Event()
    stderr_lines = []

    def read_stderr():
        for line in proc.stderr:
            stderr_lines.append(line)
            if b"relay plug-in: the video has ended" in line:
                ended.set()

    reader = threading.Thread(target=read_stderr)
    reader.start()
    if check(ended.wait(120), "%s: the relay plug-in never saw the video end" % name):
        proc.send_signal(signal.SIGINT)
    try:
        stdout = proc.stdout.read()
        proc.wait(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
        check(False, "%s: avihost did not end within two minutes of Ctrl-C" % name)
    reader.join()
    check_finished(name, out, stdout.decode(errors="replace"), b"".join(stderr_lines).decode(errors="replace"),
                   proc.returncode)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True)
    p.add_argument("--avihost", required=True)
    p.add_argument("--plugin", required=True, help="relay_plugin.dll, beside flout.dll")
    p.add_argument("--work", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    pattern_case(a, "one Ctrl-C", once)
    pattern_case(a, "two at once as timeout sends them", as_timeout_does)
    paused_source_case(a, "a Ctrl-C while the source pauses", 1)
    finishing_case(a, "a Ctrl-C while the plug-in finishes the file")
    paused_source_case(a, "four Ctrl-C while the source pauses", 4)
    return finish("Ctrl-C leaves a complete file")


if __name__ == "__main__":
    sys.exit(main())

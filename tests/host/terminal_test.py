#!/usr/bin/env python3
"""The progress line as a user sees it on a terminal: avihost runs on a
pseudo-terminal of its own, and what Wine's console draws there is replayed
on a model of the screen (Wine draws character by character, with cursor
movements and line erasures).

The source is a FIFO whose writer pauses halfway (past the 64 KiB avihost
reads ahead), so that the progress line is drawn, with the time left, while
the export waits. On the screen after
the export:
- the progress line has become one clean line of its own, what the export
  took, with nothing left of the longer line before it (no "s left");
- the results that follow on standard output each begin a line;
- a Ctrl-C during the pause gives its message on a line of its own, not
  inside the progress line, and the export still ends with that clean line.
Elsewhere (tests/host/failures_test.py) no line on a pipe holds the CR the
progress line is drawn with."""
import argparse
import os
import pty
import re
import select
import signal
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, crash_report, finish  # noqa: E402

W, H, FRAMES = 64, 48, 40
HEADER = b"YUV4MPEG2 W%d H%d F25:1 C420jpeg\n" % (W, H)
FRAME = b"FRAME\n" + bytes(W * H * 3 // 2)
PAUSE = 2.0
FINAL = re.compile(r"^(\d+) frames, [\d.]+ MB written, [\d.]+ fps, [\d.]+ s$")


def screen(data):
    """The lines of a screen after data was drawn on it."""
    text = data.decode(errors="replace")
    lines, row, col, i = [[]], 0, 0, 0
    while i < len(text):
        c = text[i]
        if c == "\x1b":
            m = re.match(r"\x1b\[([0-9;?]*)([A-Za-z])", text[i:])
            if not m:
                i += 1
                continue
            args, command = m.group(1), m.group(2)
            n = int(args) if args.isdigit() else 1
            if command == "K":
                del lines[row][col:]
            elif command == "C":
                col += n
            elif command == "D":
                col = max(0, col - n)
            elif command == "H":
                parts = [int(p) if p else 1 for p in args.split(";")] if args else []
                row, col = (parts + [1, 1])[0] - 1, (parts + [1, 1])[1] - 1
                while len(lines) <= row:
                    lines.append([])
            i += len(m.group(0))
            continue
        if c == "\r":
            col = 0
        elif c == "\n":
            row += 1
            while len(lines) <= row:
                lines.append([])
        elif c >= " ":
            line = lines[row]
            line.extend(" " * (col - len(line)))
            if col < len(line):
                line[col] = c
            else:
                line.append(c)
            col += 1
        i += 1
    return ["".join(line).rstrip() for line in lines]


def export_on_a_terminal(a, name, interrupt):
    """One export from a pausing FIFO on a terminal; returns its exit status,
    what was drawn and the screen."""
    out = os.path.join(a.work, name + ".avi")
    fifo = os.path.join(a.work, name + ".fifo")
    for f in (out, fifo):
        if os.path.exists(f):
            os.remove(f)
    os.mkfifo(fifo)
    paused = threading.Event()

    def write():
        try:
            with open(fifo, "wb") as f:
                f.write(HEADER + FRAME * (FRAMES // 2))
                f.flush()
                paused.set()
                time.sleep(PAUSE)
                f.write(FRAME * (FRAMES // 2))
        except BrokenPipeError:
            pass  # avihost has gone

    writer = threading.Thread(target=write)
    writer.start()
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(a.work)
        os.environ.pop("DISPLAY", None)
        try:
            os.execv(a.runner, [a.runner, a.avihost, "-y", "export", "--y4m", fifo, "--frames", str(FRAMES),
                                "--no-audio", out])
        finally:
            os._exit(127)
    drawn, deadline, sent = b"", time.time() + 120, False
    while time.time() < deadline:
        if interrupt and not sent and paused.is_set():
            time.sleep(PAUSE / 2)
            os.kill(pid, signal.SIGINT)
            sent = True
        ready, _, _ = select.select([fd], [], [], 0.2)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        drawn += chunk
    done, status = os.waitpid(pid, os.WNOHANG)
    if not done:
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
    if writer.is_alive():
        # A writer whose reader never came waits in its open: a reader of our
        # own lets it go.
        os.close(os.open(fifo, os.O_RDONLY | os.O_NONBLOCK))
    writer.join()
    os.close(fd)
    return os.waitstatus_to_exitcode(status), drawn, screen(drawn)


def check_screen(name, rc, drawn, lines, want_rc, want_frames):
    shown = "%s: exit %d, the screen:\n%s" % (name, rc, "\n".join(lines))
    check(crash_report(drawn) is None, "%s: a crash\n%s" % (name, shown))
    check(rc == want_rc, "%s: exit %d, not %d\n%s" % (name, rc, want_rc, shown))
    # Drawn during the pause, with the time left: the longer line that the
    # last one replaces.
    check(re.search(r"\d+ frames, [\d.]+ MB written, [\d.]+ fps, \d+ s left", screen_text(drawn)),
          "%s: no progress line with the time left was drawn during the pause\n%s" % (name, shown))
    progress = [line for line in lines if "MB written" in line]
    final = FINAL.match(progress[0]) if len(progress) == 1 else None
    check(final and want_frames in (None, final.group(1)),
          "%s: the progress line is not one clean last line of %s frames: %s\n%s" %
          (name, want_frames or "any", progress, shown))
    for field in ("delivered:", "reported:", "file:", "time:", "result "):
        check(any(line.startswith(field) for line in lines), "%s: no line begins with %r\n%s" % (name, field, shown))
    return shown


def screen_text(drawn):
    """What was drawn, without the console's controls: every text ever shown."""
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", drawn.decode(errors="replace"))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True)
    p.add_argument("--avihost", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)

    rc, drawn, lines = export_on_a_terminal(a, "paused", interrupt=False)
    check_screen("an export that pauses", rc, drawn, lines, 0, str(FRAMES))

    rc, drawn, lines = export_on_a_terminal(a, "stopped", interrupt=True)
    shown = check_screen("a Ctrl-C during the pause", rc, drawn, lines, 130, None)
    stop = [line for line in lines if "stopping at the next frame" in line]
    check(len(stop) == 1 and stop[0].startswith("avihost: stopping at the next frame"),
          "a Ctrl-C during the pause: its message is not a line of its own: %s\n%s" % (stop, shown))
    return finish("the progress line ends clean, and every message has its own line")


if __name__ == "__main__":
    sys.exit(main())

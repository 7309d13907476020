#!/usr/bin/env python3
"""Exports killed with SIGKILL: avihost runs an export under Wine, and at a
chosen moment the Linux process that runs avihost.exe is killed, as a crash
would end it. A kill keeps everything the process wrote (the kernel's page
cache holds it), so this covers a crash or a kill, not a power cut, which
loses what was not yet written back: tests/avi/power_cut_sweep_test.cpp
builds those states. The file left behind must be one that readers
open: its RIFF chunks well formed up to their sizes, its header counting the
chunks of the last checkpoint, and every reader reading at least those (the
ones that scan may read the whole chunks written after them too).

    kill_test.py --runner R --avihost A --work DIR --case NAME"""
import argparse
import os
import re
import signal
import struct
import subprocess
import sys
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "common"))
sys.path.insert(0, here)
from checks import check, finish  # noqa: E402
import readers  # noqa: E402

GiB = 1 << 30
# name: (avihost options, bytes per frame as stored, kill once the file is this large, readers,
#        or else once the file has existed this many seconds)
CASES = {
    # Tiny frames: checkpoints come with each completed index chunk.
    "small": (["--size", "64x48"], 64 * 48 * 3, 200 << 20, None),
    # 640x480 past RIFF 0: the split stored RIFF 0 whole.
    "past-riff0": (["--size", "640x480", "--layout", "yv12"], 640 * 480 * 3 // 2, 2 * GiB + (160 << 20),
                   ["ffmpeg", "mediainfo", "mplayer"]),
    # A fast 1080p export killed half a second in: the first checkpoints
    # come after a few frames' bytes, long before the clock's first.
    "fast-1080p": (["--size", "1920x1080"], 1920 * 1080 * 3, 0, ["ffmpeg", "mediainfo", "mkvmerge"], 0.5),
}


def windows_pid(marker):
    """The Linux process that runs avihost.exe for this output (under Wine
    its command line names the program and the output)."""
    for pid in os.listdir("/proc"):
        if not pid.isdigit():
            continue
        try:
            with open("/proc/%s/cmdline" % pid, "rb") as f:
                cmd = f.read().replace(b"\0", b" ").decode(errors="replace")
        except OSError:
            continue
        if "avihost.exe" in cmd and marker in cmd and "wine-run" not in cmd:
            return int(pid)
    return None


def gone(pid):
    try:
        with open("/proc/%d/stat" % pid) as f:
            return f.read().split()[2] == "Z"
    except OSError:
        return True


def riff_summary(path):
    """What the file declares: its RIFF chunks up to their sizes, the
    streams' lengths, and whether the first RIFF chunk has its idx1."""
    size = os.path.getsize(path)
    with open(path, "rb") as f:
        riffs, at = [], 0
        while at + 12 <= size:
            f.seek(at)
            h = f.read(12)
            if h[:4] != b"RIFF":
                break
            end = at + 8 + struct.unpack("<I", h[4:8])[0]
            if end > size:
                break
            riffs.append((at, end, h[8:12]))
            at = end + (end & 1)
        f.seek(0)
        head = f.read(65536)
    info = {"riffs": riffs, "tail": size - at, "video": None, "audio_bytes": None, "idx1": False}
    # The stream lists as a reader walks them (the header region holds a
    # second copy, hidden in a JUNK chunk, while the first is shown).
    strls = []
    hdrl_end = None
    at = 12
    while at + 12 <= len(head):
        cid, n = head[at:at + 4], struct.unpack_from("<I", head, at + 4)[0]
        if cid == b"LIST" and head[at + 8:at + 12] == b"hdrl":
            at, hdrl_end = at + 12, at + 8 + n
            break
        at += 8 + n + (n & 1)
    while hdrl_end and at + 8 <= min(hdrl_end, len(head)):
        cid, n = head[at:at + 4], struct.unpack_from("<I", head, at + 4)[0]
        if cid == b"LIST" and head[at + 8:at + 12] == b"strl":
            chunks, k = {}, at + 12
            while k + 8 <= at + 8 + n:
                kid, kn = head[k:k + 4], struct.unpack_from("<I", head, k + 4)[0]
                chunks.setdefault(kid, head[k + 8:k + 8 + kn])
                k += 8 + kn + (kn & 1)
            strls.append(chunks)
        at += 8 + n + (n & 1)
    if strls and len(strls[0].get(b"strh", b"")) >= 56:
        info["video"] = struct.unpack_from("<I", strls[0][b"strh"], 32)[0]
    if len(strls) > 1 and len(strls[1].get(b"strh", b"")) >= 56 and len(strls[1].get(b"strf", b"")) >= 14:
        length = struct.unpack_from("<I", strls[1][b"strh"], 32)[0]
        align = struct.unpack_from("<H", strls[1][b"strf"], 12)[0]
        # An empty stream claims one block.
        info["audio_bytes"] = length * align if length > 1 else 0
    if riffs:
        # RIFF 0's children: hdrl, JUNK, movi, then idx1 once it is closed.
        with open(path, "rb") as f:
            at, end = 12, riffs[0][1]
            while at + 8 <= end:
                f.seek(at)
                h = f.read(8)
                n = struct.unpack("<I", h[4:8])[0]
                if h[:4] == b"idx1":
                    info["idx1"] = True
                at += 8 + n + (n & 1)
    return info


def run_case(a, name):
    options, frame_bytes, threshold, names = CASES[name][:4]
    seconds = CASES[name][4] if len(CASES[name]) > 4 else None
    out = os.path.join(a.work, "killed-%s.avi" % name)
    if os.path.exists(out):
        os.remove(out)
    if seconds is None:
        print("case %s: killing the export once the file passes %d bytes" % (name, threshold))
    else:
        print("case %s: killing the export %.1f s after its file appeared" % (name, seconds))
    proc = subprocess.Popen([a.runner, a.avihost, "export", "--frames", "10000000"] + options + [out],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    deadline = time.time() + 600
    appeared = None
    while time.time() < deadline and proc.poll() is None:
        if os.path.exists(out):
            appeared = appeared or time.time()
            if seconds is None and os.path.getsize(out) > threshold:
                break
            if seconds is not None and time.time() - appeared >= seconds:
                break
        time.sleep(0.005 if seconds is not None else 0.02)
    pid = windows_pid(os.path.basename(out))
    if not check(proc.poll() is None and pid, "%s: the export ended before it could be killed" % name):
        stdout, stderr = proc.communicate()
        print(stdout.decode(errors="replace").replace("\r", ""), stderr.decode(errors="replace").replace("\r", ""))
        return
    os.kill(pid, signal.SIGKILL)
    while not gone(pid):
        time.sleep(0.05)
    try:
        proc.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()

    info = riff_summary(out)
    print("  %d bytes, RIFF chunks %s, %d bytes past them; header: %s frames, %s audio bytes" %
          (os.path.getsize(out), [(r[2].decode(), r[1] - r[0]) for r in info["riffs"]], info["tail"],
           info["video"], info["audio_bytes"]))
    check(info["riffs"] and info["riffs"][0][2] == b"AVI ", "%s: no RIFF chunk the file's size holds" % name)
    check(info["video"] and info["video"] > 1, "%s: the header counts no checkpoint's frames" % name)
    if len(info["riffs"]) > 1 or name == "past-riff0":
        check(len(info["riffs"]) > 1, "%s: the file was killed before RIFF 0 was full" % name)
        check(info["idx1"], "%s: RIFF 0 was stored without its idx1" % name)
    frames, audio = info["video"] or 0, info["audio_bytes"] or 0
    for reader, got in readers.read_all(out, frame_bytes, names).items():
        print("  %-10s %s" % (reader, got))
        check(got.frames is not None and got.frames >= frames,
              "%s: %s reads %s frames of the %d the last checkpoint holds" % (name, reader, got.frames, frames))
        # VLC's raw output leaves out the last partial block of 1,024 sample frames.
        slack = 4096 if reader == "vlc" else 0
        check(got.audio_bytes is not None and got.audio_bytes >= audio - slack,
              "%s: %s reads %s audio bytes of the %d the last checkpoint holds" %
              (name, reader, got.audio_bytes, audio))
    os.remove(out)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True)
    p.add_argument("--avihost", required=True)
    p.add_argument("--work", required=True)
    p.add_argument("--case", action="append", choices=sorted(CASES), required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    for name, (_, _, threshold, _, *rest) in CASES.items():
        if name in a.case:
            st = os.statvfs(a.work)
            if st.f_bavail * st.f_frsize < threshold + (2 * GiB):
                print("skipped: %s needs %d bytes free" % (name, threshold + 2 * GiB))
                return 77
    missing = [r for r in readers.READERS if not readers.available(r)]
    if missing:
        print("missing readers: %s (scripts/setup.sh installs them)" % ", ".join(missing))
        return 1
    for name in a.case:
        run_case(a, name)
    return finish()


if __name__ == "__main__":
    sys.exit(main())

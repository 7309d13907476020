#!/usr/bin/env python3
"""A real full disk: a small tmpfs mapped to a Wine drive letter, an export
into it that cannot fit. The job must end with result 4, and the file must
hold every frame and sample written before the fault, with its index, so
that readers find them all. Large frames and tiny ones: on Linux, growing a
file allocates nothing, so with tiny frames only the writer's own reserve
keeps room for the indexes. Needs root for the mount; skips otherwise."""
import argparse
import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
import checks  # noqa: E402  (every run is looked at for a crash)

SKIP = 77


def riff_summary(path):
    """The top-level structure: RIFF sizes against the file, the idx1 entries."""
    with open(path, "rb") as f:
        data = f.read()
    problems, entries = [], []
    pos = 0
    while pos + 12 <= len(data):
        cid, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        if cid != b"RIFF":
            problems.append("no RIFF chunk at %d" % pos)
            break
        end = pos + 8 + size
        if end > len(data):
            problems.append("RIFF chunk at %d runs past the file's end" % pos)
            break
        inner = pos + 12
        while inner + 8 <= end:
            iid, isize = data[inner:inner + 4], struct.unpack("<I", data[inner + 4:inner + 8])[0]
            if inner + 8 + isize > end:
                problems.append("chunk %r at %d runs past its RIFF chunk" % (iid, inner))
                break
            if iid == b"idx1":
                for k in range(inner + 8, inner + 8 + isize, 16):
                    entries.append(struct.unpack("<4sIII", data[k:k + 16]))
            inner += 8 + isize + (isize & 1)
        pos = end + (size & 1)
    if pos != len(data):
        problems.append("%d bytes after the last RIFF chunk" % (len(data) - pos))
    return problems, entries


def export_case(name, layout, width, height, asked, letter, mountpoint, wine, avihost, build, dump):
    """One export onto the full disk; returns the failures."""
    failures = []
    target = "%s:\\full.avi" % letter.upper()
    linux = os.path.join(mountpoint, "full.avi")
    r = subprocess.run([wine, avihost, "export", "--layout", layout, "--size", "%dx%d" % (width, height),
                        "--frames", str(asked), target], capture_output=True, text=True)
    out = r.stdout
    print(out)
    result = re.search(r"result (\d+):", out)
    reported = re.search(r"reported:\s+(\d+) frames .*?, (\d+) audio bytes", out)
    if result is None or reported is None:
        return ["%s: avihost printed no result: %s %s" % (name, out, r.stderr)]
    frames, audio_bytes = int(reported.group(1)), int(reported.group(2))
    if int(result.group(1)) != 4 or r.returncode != 4:
        failures.append("%s: result %s, exit %d; a full disk must fail the job with 4" %
                        (name, result.group(1), r.returncode))
    if not re.search(r"plug-in said: .*(disk|Disk|space)", r.stderr):
        failures.append("%s: the writer's message about the disk did not reach the debugger output" % name)
    if not (0 < frames < asked):
        return failures + ["%s: %d frames reported; the disk should fill part-way" % (name, frames)]

    problems, entries = riff_summary(linux)
    failures += ["%s: %s" % (name, p) for p in problems]
    video_entries = [e for e in entries if e[0] == b"00db"]
    audio_entries = [e for e in entries if e[0] == b"01wb"]
    if len(video_entries) != frames:
        failures.append("%s: idx1 lists %d frames, %d were reported written" % (name, len(video_entries), frames))
    if sum(e[3] for e in audio_entries) != audio_bytes:
        failures.append("%s: idx1 lists %d audio bytes, %d were reported" %
                        (name, sum(e[3] for e in audio_entries), audio_bytes))

    for stream, want in (("v", frames), ("a", None)):
        probe = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", stream,
                                "-show_entries", "stream=nb_frames,nb_read_frames", "-of", "csv=p=0", linux],
                               capture_output=True, text=True)
        if want is not None and (probe.stdout.strip() != "%d,%d" % (want, want) or probe.stderr.strip()):
            failures.append("%s: ffprobe reads %r (%s), expected %d frames by header and by reading" %
                            (name, probe.stdout.strip(), probe.stderr.strip(), want))
        if want is None and (not probe.stdout.strip() or probe.stderr.strip()):
            failures.append("%s: ffprobe finds no audio stream (%s)" % (name, probe.stderr.strip()))
    def differs(decoded, dump_args):
        """Whether what ffmpeg decoded differs from what the pattern dump writes."""
        ref = os.path.join(build, "diskfull-ref.raw")
        subprocess.run([wine, dump] + dump_args + ["Z:" + ref.replace("/", "\\")], check=True)
        with open(ref, "rb") as f:
            want = f.read()
        os.remove(ref)
        return None if decoded == want else (len(decoded), len(want))

    pix = {"yuy2": "yuyv422", "rgb": "bgr24"}[layout]
    frames_read = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", linux, "-map", "0:v", "-f",
                                  "rawvideo", "-pix_fmt", pix, "-"], capture_output=True).stdout
    bad = differs(frames_read, ["video", layout, str(width), str(height), "0", str(frames)])
    if bad:
        failures.append("%s: the frames read back differ from those written (%d and %d bytes)" % ((name,) + bad))
    sound = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", linux, "-map", "0:a", "-f", "s16le",
                            "-c:a", "pcm_s16le", "-"], capture_output=True).stdout
    bad = differs(sound, ["audio", "48000", "2", "16", "0", str(audio_bytes // 4)])
    if bad:
        failures.append("%s: the audio read back differs from the tone written (%d and %d bytes)" % ((name,) + bad))
    os.remove(linux)
    return failures


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--dump", required=True)
    a = ap.parse_args()
    if os.geteuid() != 0:
        print("skipped: mounting a small tmpfs needs root")
        return SKIP
    build = os.path.abspath(a.build)
    dosdevices = os.path.join(build, "tests", "wineprefix", "dosdevices")
    letter = next((l for l in "tuvwxy" if not os.path.lexists(os.path.join(dosdevices, l + ":"))), None)
    if not letter:
        print("skipped: no free drive letter in the prefix")
        return SKIP
    wine = os.path.join(build, "tests", "wine-run")
    avihost = os.path.join(build, "bin", "avihost.exe")
    link = os.path.join(dosdevices, letter + ":")
    failures = []
    # name, layout, picture size, frames asked for, disk size in MiB
    cases = (("yuy2", "yuy2", (640, 480), 200, 32), ("rgb", "rgb", (640, 480), 200, 32),
             ("rgb 16x16", "rgb", (16, 16), 5000, 8), ("rgb 64x48", "rgb", (64, 48), 5000, 8))
    for name, layout, (width, height), asked, mib in cases:
        print("case " + name)
        mountpoint = tempfile.mkdtemp(dir=build, prefix="diskfull-")
        mounted = False
        try:
            r = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=%dm" % mib, "tmpfs", mountpoint],
                               capture_output=True, text=True)
            if r.returncode != 0:
                print("skipped: cannot mount a tmpfs: " + r.stderr.strip())
                return SKIP
            mounted = True
            os.symlink(mountpoint, link)
            failures += export_case(name, layout, width, height, asked, letter, mountpoint, wine, avihost,
                                    build, a.dump)
        finally:
            if os.path.islink(link):
                os.remove(link)
            if mounted:
                subprocess.run(["umount", mountpoint])
            os.rmdir(mountpoint)
    for f in failures:
        print("FAIL: " + f)
    if failures or checks.failures:
        return 1
    print("all checks passed")
    return 0


if __name__ == "__main__":
    sys.exit(main())

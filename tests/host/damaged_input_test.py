#!/usr/bin/env python3
"""Input that is not what its format says, one table of cases, each from a
file and through a pipe on standard input: a YUV4MPEG2 frame whose FRAME
marker is damaged, a frame header that never ends, a stream cut inside a
frame, a WAV data chunk that ends before its stated size. Each is an error,
not the end of the input: the frames before it are finished into the file
(ffprobe reads them all, and no more), the message names the source, the
frame and the byte offset, and avihost exits 1. A WAV data size of
0xFFFFFFFF, which writers that cannot go back leave, stays the unknown
length it stands for."""
import argparse
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402  (every run is looked at for a crash)

W, H, FRAMES = 64, 48, 25
FRAME_BYTES = W * H * 3 // 2
RATE = 44100


def frame_at(y4m, n):
    """The byte offset of frame n's header."""
    at = y4m.index(b"\n") + 1
    return at + n * (len(b"FRAME\n") + FRAME_BYTES)


def wav(seconds, claimed_seconds=None, unknown=False):
    """16-bit stereo PCM of a 1 kHz tone; its data chunk claims
    claimed_seconds, or 0xFFFFFFFF for unknown."""
    n = int(RATE * seconds)
    data = b"".join(struct.pack("<hh", v, v) for v in
                    (int(8000 * ((i * 1000 * 4 // RATE) % 4 - 1.5)) for i in range(n)))
    claimed = 0xFFFFFFFF if unknown else 4 * int(RATE * (claimed_seconds or seconds))
    fmt = struct.pack("<HHIIHH", 1, 2, RATE, RATE * 4, 4, 16)
    riff = 0xFFFFFFFF if unknown else 4 + 8 + len(fmt) + 8 + claimed
    return b"RIFF" + struct.pack("<I", riff) + b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + \
        struct.pack("<I", claimed) + data


def inputs(work):
    """name -> (bytes, avihost's source option, extra options)."""
    clip = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "lavfi", "-i",
                           "testsrc2=size=%dx%d:rate=25" % (W, H), "-frames:v", str(FRAMES), "-pix_fmt", "yuv420p",
                           "-f", "yuv4mpegpipe", "-"], capture_output=True, check=True).stdout
    marker = bytearray(clip)
    marker[frame_at(clip, 12) + 4] = ord("X")  # FRAME becomes FRAMX
    at = frame_at(clip, 12)
    endless = clip[:at] + b"FRAME" + b" Xx" * 2000 + b"\n" + clip[at + 6:]
    return {
        "marker.y4m": (bytes(marker), ["--y4m"], ["--no-audio"]),
        "endless.y4m": (endless, ["--y4m"], ["--no-audio"]),
        "cut.y4m": (clip[:frame_at(clip, 20) + 1000], ["--y4m"], ["--no-audio"]),
        "short.wav": (wav(1, claimed_seconds=2), ["--wav"], ["--size", "%dx%d" % (W, H), "--frames", "60"]),
        "unknown.wav": (wav(1, unknown=True), ["--wav"], ["--size", "%dx%d" % (W, H), "--frames", "60"]),
    }


# (input, the error's pattern once the source's name is put in ({name}) or
# None for a good export, the frames ffprobe must read (a (low, high) range
# where the audio decides), the audio sample frames it must read (None: no
# audio)).
CASES = [
    ("marker.y4m", r"{name} is damaged: frame 12 \(counting from 0\) does not begin with a FRAME header "
                   r"\(at byte {frame12}\)", 12, None),
    ("endless.y4m", r"{name} is damaged: the header of frame 12 \(counting from 0\) runs past 4096 bytes "
                    r"\(at byte {frame12}\)", 12, None),
    ("cut.y4m", r"{name} ends 1000 bytes into frame 20 \(counting from 0\), which is left out \(at byte {size}\)",
     20, None),
    # One second of audio where the chunk says two: the video stops with it
    # (at 30000/1001 frames per second, the plug-in reading the audio of a
    # frame or two ahead).
    ("short.wav", r"{name} ends early, after 44100 sample frames: its data chunk says {claimed} "
                  r"\(at byte {size}\)", (29, 33), 44100),
    ("unknown.wav", None, 60, 44100),
]


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_type,nb_read_frames", "-of", "compact=p=0", path], capture_output=True, text=True)
    video = [int(m) for m in re.findall(r"codec_type=video\|nb_read_frames=(\d+)", r.stdout)]
    a = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-map", "0:a?", "-f", "s16le", "-"], capture_output=True)
    return (video[0] if video else None), len(a.stdout) // 4, r.stderr.strip()


def run_case(a, name, data, option, extra, transport, pattern, frames, samples):
    source = os.path.join(a.work, name)
    with open(source, "wb") as f:
        f.write(data)
    out = os.path.join(a.work, "%s-%s.avi" % (name, transport))
    if os.path.exists(out):
        os.remove(out)
    given = "-" if transport == "pipe" else source
    cmd = [a.runner, a.avihost, "-y", "export"] + option + [given] + extra + [out]
    # A pipe that a writer fills as avihost reads it.
    if transport == "pipe":
        r = subprocess.run(cmd, input=data, capture_output=True, timeout=300)
    else:
        r = subprocess.run(cmd, stdin=subprocess.DEVNULL, capture_output=True, timeout=300)
    r.stdout, r.stderr = r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")
    title = "%s from a %s" % (name, transport)
    shown = "%s: exit %d\n--- stdout\n%s--- stderr\n%s" % (title, r.returncode, r.stdout, r.stderr)
    lines = [line for line in r.stderr.splitlines() if line.startswith("avihost:")]
    if pattern is None:
        check(r.returncode == 0 and not lines and re.search(r"^result 0: the export ran to the end", r.stdout, re.M),
              "%s: not a good export\n%s" % (title, shown))
    else:
        # A pipe's data chunk is counted in sample frames (its file size is
        # not known), a file's in bytes against what it holds.
        claimed = "88200 sample frames" if transport == "pipe" else "352800 bytes, the file holds 176400"
        want = pattern.format(name=re.escape(source if transport == "file" else "standard input"),
                              frame12=frame_at(data, 12) if name.endswith(".y4m") else 0, size=len(data),
                              claimed=claimed)
        check(r.returncode == 1, "%s: exit %d, not 1\n%s" % (title, r.returncode, shown))
        check(len(lines) == 1 and re.match("^avihost: " + want + "$", lines[0]),
              "%s: not one line /%s/\n%s" % (title, want, shown))
        check(re.search(r"^result 0: the plug-in finished the file with the \d+ frames before the damaged input$",
                        r.stdout, re.M), "%s: no result that the file holds the frames before\n%s" % (title, shown))
    if not check(os.path.exists(out), "%s: no file\n%s" % (title, shown)):
        return
    got, audio, err = probe(out)
    low, high = frames if isinstance(frames, tuple) else (frames, frames)
    check(got is not None and low <= got <= high and not err,
          "%s: ffprobe reads %s frames (%s), not %s\n%s" % (title, got, err, frames, shown))
    delivered = re.search(r"^delivered: +(\d+) frames", r.stdout, re.M)
    check(delivered and int(delivered.group(1)) == got, "%s: %s frames delivered, %s in the file\n%s" %
          (title, delivered and delivered.group(1), got, shown))
    if samples is not None:
        check(audio == samples, "%s: %d audio sample frames in the file, not %d" % (title, audio, samples))
    print("  %-26s exit %d, %s frames, %d audio sample frames" % (title, r.returncode, got, audio))


def analysis_pass(a, made):
    """Damage met in the analysis pass of a two-pass export (the test
    codec, taking YV12, runs one): the job stops before a file exists, with
    the same one line and exit 1."""
    source = os.path.join(a.work, "marker.y4m")
    script = os.path.join(a.work, "codec-script.txt")
    with open(script, "w") as f:
        f.write("TST1 layouts=2\n")
    out = os.path.join(a.work, "two-pass.avi")
    if os.path.exists(out):
        os.remove(out)
    r = subprocess.run([a.runner, a.avihost, "-y", "export", "--codec", "TST1", "--two-pass", "--y4m", source,
                        "--no-audio", out], capture_output=True, text=True, timeout=300,
                       env=dict(os.environ, VCM_TEST_SCRIPT=script))
    shown = "two-pass: exit %d\n--- stdout\n%s--- stderr\n%s" % (r.returncode, r.stdout, r.stderr)
    lines = [line for line in r.stderr.splitlines() if line.startswith("avihost:")]
    check(r.returncode == 1 and len(lines) == 1 and re.match(r"^avihost: %s is damaged: frame 12 " % re.escape(source),
                                                             lines[0]), "two-pass: not one line of the damage\n" + shown)
    check(re.search(r"^result 2: the host stopped the job at the damaged input, during the analysis pass; no file "
                    r"was created$", r.stdout, re.M) and not os.path.exists(out),
          "two-pass: not stopped in the analysis pass\n" + shown)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True)
    p.add_argument("--avihost", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    made = inputs(a.work)
    for name, pattern, frames, samples in CASES:
        data, option, extra = made[name]
        for transport in ("file", "pipe"):
            run_case(a, name, data, option, extra, transport, pattern, frames, samples)
    analysis_pass(a, made)
    return finish("damaged input is an error, and the frames before it are in the file")


if __name__ == "__main__":
    sys.exit(main())

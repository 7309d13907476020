#!/usr/bin/env python3
"""What avihost says when a job cannot go as asked, one table of cases.

Each case is a real avihost run under Wine, in a prefix with Wine's codecs and
MPNG, as the user's prefix is after installing MPNG. A case states the exit
status, the lines that must be on standard output (the plug-in's texts of a
failed job come there as "plug-in said:") and on standard error (avihost's
own "avihost: ..." lines: one line for a refusal, warnings before an export),
and what the output file must hold.

Choices that need the options dialog run under xvfb-run; the case without a
display runs first, before any session with one."""
import argparse
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402

W, H = 64, 48
# Wine prints this when asked a volume's label on a drive mapped to a Linux
# directory; it must not reach the user.
NOISE = re.compile(r"Read access denied|X connection to")


class Env:
    def __init__(self, args):
        self.runner, self.avihost, self.xvfb, self.work = args.runner, args.avihost, args.xvfb, args.work

    def path(self, name):
        return os.path.join(self.work, name)

    def avihost_run(self, args, display=False, env=None):
        cmd = [self.runner, self.avihost] + args
        if display:
            cmd = [self.xvfb, "-a"] + cmd
        e = dict(os.environ)
        e.pop("DISPLAY", None)
        e.update(env or {})
        r = subprocess.run(cmd, cwd=self.work, capture_output=True, env=e, timeout=300)
        return r.returncode, r.stdout.decode(errors="replace").replace("\r", ""), \
            r.stderr.decode(errors="replace").replace("\r", "")


def ffmpeg(*args):
    subprocess.run(["ffmpeg", "-v", "error", "-y"] + list(args), check=True)


def frames_read(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                        "stream=nb_read_frames", "-of", "csv=p=0", path], capture_output=True, text=True)
    return int(r.stdout.strip()) if r.stdout.strip().isdigit() else None


def wav(path, frames, extra_bytes=0, claimed_extra=0):
    """16-bit stereo at 44,100 Hz, its data chunk `frames` whole sample
    frames and extra_bytes more; its size field claims claimed_extra bytes
    beyond what is there."""
    data = bytes(4 * frames + extra_bytes)
    fmt = struct.pack("<HHIIHH", 1, 2, 44100, 44100 * 4, 4, 16)
    body = b"WAVE" + b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + \
        struct.pack("<I", len(data) + claimed_extra) + data
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", len(body)) + body)


def make_inputs(env):
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=%dx%d:rate=25" % (W, H), "-frames:v", "5", "-pix_fmt", "yuv420p",
           env.path("clip.y4m"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=%dx%d:rate=25" % (W, H), "-frames:v", "3", "-pix_fmt",
           "yuv420p10le", "-strict", "-1", env.path("deep.y4m"))
    with open(env.path("clip.y4m"), "rb") as f:
        y4m = f.read()
    with open(env.path("cut.y4m"), "wb") as f:
        f.write(y4m[:-100])  # frame 4 (from 0) loses its last 100 bytes
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=%dx%d:rate=25" % (W, H), "-frames:v", "3", "-pix_fmt", "bgra",
           "-f", "rawvideo", env.path("clip.bgra"))
    with open(env.path("clip.bgra"), "ab") as f:
        f.write(bytes(1000))  # 1,000 bytes of frame 3
    with open(env.path("huge.y4m"), "wb") as f:
        f.write(b"YUV4MPEG2 W100000 H100000 F25:1 C420jpeg\nFRAME\n" + bytes(64))
    wav(env.path("odd.wav"), 4410, extra_bytes=1)
    wav(env.path("short.wav"), 4410, claimed_extra=4000)
    with open(env.path("random.blob"), "wb") as f:
        f.write(os.urandom(100))


def choose_blobs(env):
    """Settings blobs made the way a user makes them: avihost choose under
    xvfb-run. Returns the rows of IMA ADPCM at 44,100 Hz stereo."""
    rc, out, err = env.avihost_run(["audio"])
    row = re.search(r"(\d+:\d+)\s+IMA ADPCM - 44100 Hz; 4 bits; Stereo", out)
    if not check(row is not None, "no IMA ADPCM row in the listing:\n" + out):
        return False
    for blob, args in (("ima.blob", ["--codec", "uncompressed", "--audio", row.group(1)]),
                       ("mpng.blob", ["--codec", "MPNG", "--audio", "pcm"])):
        rc, out, err = env.avihost_run(["choose"] + args + ["--state", blob], display=True)
        if not check(rc == 0, "choose %s: exit %d\n%s%s" % (args, rc, out, err)):
            return False
    return True


PLUGIN_SAID = r"^plug-in said: "

# Each case: avihost's arguments; display: under xvfb-run; rc: the exit
# status (or "failed": non-zero); out / err: patterns that must match
# standard output / error; lines: the number of "avihost:" lines on standard
# error; frames: the frames ffprobe must read from the output file (None:
# the file must not be there).
NO_DISPLAY_CASES = [
    dict(name="a choice without a display",
         args=["choose", "--codec", "MPNG", "--state", "nodisplay.blob"], rc=1, lines=1,
         err=[r"cannot apply the choice: .*no window can be created.*xvfb-run"]),
]

CASES = [
    dict(name="a video row that is not listed", display=True,
         args=["choose", "--codec", "7"], rc=1, lines=1, err=[r"video row 7 is not in the listing"]),
    dict(name="an audio row that is not listed", display=True,
         args=["choose", "--audio", "9:9"], rc=1, lines=1, err=[r"audio row 9:9 is not in the listing"]),
    dict(name="a 44,100 Hz audio format for a 48 kHz source",
         args=["export", "--state", "ima.blob", "--frames", "10", "--size", "%dx%d" % (W, H), "rate.avi"],
         rc="failed", lines=1, output="rate.avi", frames=None,
         out=[r"^plug-in said: AudioCompressor::OpenStream - ACM driver .*IMA ADPCM.* cannot convert 48000 Hz "
              r"16-bit 2-channel PCM to format tag 0x0011 at 44100 Hz, 2 channels", r"^result 4: "],
         err=[r"warning: the chosen audio format \(IMA ADPCM.*\) is 44100 Hz stereo, the source 48000 Hz stereo"]),
    dict(name="the same format for a 44,100 Hz source",
         args=["export", "--state", "ima.blob", "--frames", "10", "--size", "%dx%d" % (W, H), "--audio-rate",
               "44100", "ima.avi"], rc=0, lines=0, output="ima.avi", frames=10, out=[r"^result 0: "]),
    dict(name="MPNG with the YV12 frames of a Y4M file",
         args=["export", "--state", "mpng.blob", "--y4m", "clip.y4m", "--no-audio", "yv12.avi"],
         rc="failed", lines=1, output="yv12.avi", frames=None,
         out=[r"^plug-in said: VideoSequenceCompressor::prepare - codec MPNG does not accept YV12 frames of 64x48"],
         err=[r"warning: the chosen codec MPNG takes rgb frames, not the yv12 frames of this source"]),
    dict(name="two-pass with rgb frames",
         args=["export", "--state", "mpng.blob", "--two-pass", "--frames", "3", "--size", "%dx%d" % (W, H),
               "--no-audio", "twopass.avi"],
         rc="failed", lines=1,
         out=[r"^plug-in said: FirstPass: two-pass compression takes YV12 or YUY2 frames; the analysis pass does "
              r"not run on RGB"],
         err=[r"warning: --two-pass with rgb frames: the plug-in runs its analysis pass on yv12 and yuy2"]),
    dict(name="two-pass without a codec",
         args=["export", "--two-pass", "--layout", "yuy2", "--frames", "3", "--size", "%dx%d" % (W, H),
               "--no-audio", "nocodec.avi"],
         rc=0, output="nocodec.avi", frames=3,
         err=[r"warning: --two-pass without a chosen codec"]),
    dict(name="a file that cannot be created",
         args=["export", "--frames", "2", "--size", "%dx%d" % (W, H), "/nonexistent-dir/x.avi"], rc=4, lines=1,
         out=[r"^plug-in said: AVIOutputFile::_init - error opening file$", r"^file: +none written"],
         err=[r"^avihost: cannot create /nonexistent-dir/x.avi: \S"]),
    dict(name="10-bit Y4M",
         args=["export", "--y4m", "deep.y4m", "--no-audio", "deep.avi"], rc=1, lines=1, output="deep.avi",
         frames=None, err=[r"colour space C420p10 has 10-bit samples; avihost delivers 8-bit frames only"]),
    dict(name="a picture larger than a frame the plug-in can store",
         args=["export", "--size", "40000x40000", "--frames", "1", "--no-audio", "big.avi"], rc=1, lines=1,
         output="big.avi", frames=None, err=[r"a 40000x40000 picture is too large: the plug-in stores frames of up to"]),
    dict(name="a Y4M file whose header claims a picture too large",
         args=["export", "--y4m", "huge.y4m", "--no-audio", "huge.avi"], rc=1, lines=1, output="huge.avi",
         frames=None, err=[r"huge.y4m: a 100000x100000 picture is too large"]),
    dict(name="a Y4M file that ends inside a frame",
         args=["export", "--y4m", "cut.y4m", "--no-audio", "cut.avi"], rc=0, lines=1, output="cut.avi", frames=4,
         err=[r"warning: .*cut.y4m ends 4514 bytes into frame 4 \(counting from 0\), which is left out"]),
    dict(name="a BGRA file that ends inside a frame",
         args=["export", "--bgra", "clip.bgra", "--size", "%dx%d" % (W, H), "--no-audio", "bgra.avi"], rc=0,
         lines=1, output="bgra.avi", frames=3,
         err=[r"warning: .*clip.bgra ends 1000 bytes into frame 3 \(counting from 0\)"]),
    dict(name="a WAV file that ends inside a sample frame",
         args=["export", "--wav", "odd.wav", "--frames", "2", "--size", "%dx%d" % (W, H), "odd.avi"], rc=0, lines=1,
         err=[r"warning: .*odd.wav ends 1 bytes into sample frame 4410 \(counting from 0\)"]),
    dict(name="a WAV file shorter than its data chunk says",
         args=["export", "--wav", "short.wav", "--frames", "2", "--size", "%dx%d" % (W, H), "short.avi"], rc=0,
         lines=1, err=[r"warning: .*short.wav ends early, after 4410 sample frames: its data chunk says 21640 "
                       r"bytes, the file holds 17640"]),
    dict(name="a settings blob the plug-in does not take",
         args=["load-state", "random.blob"], rc=1, lines=1,
         err=[r"the plug-in did not take the settings blob in random.blob: it does not begin with the settings tag"]),
    dict(name="a settings blob cut short",
         args=["load-state", "cut.blob"], rc=1, lines=1,
         err=[r"did not take the settings blob in cut.blob: its size field says \d+ bytes, the file has 30"]),
    dict(name="a settings blob the plug-in takes",
         args=["load-state", "mpng.blob"], rc=0, lines=0,
         out=[r"^settings blob: \d+ bytes taken from mpng.blob$", r"^video: +PNG lossless video codec \(takes rgb"]),
]


def run_case(env, case):
    name = case["name"]
    output = case.get("output")
    if output and os.path.exists(env.path(output)):
        os.remove(env.path(output))
    rc, out, err = env.avihost_run(case["args"], display=case.get("display", False))
    shown = "%s: exit %d\n--- stdout\n%s--- stderr\n%s" % (name, rc, out, err)
    want = case.get("rc")
    if want == "failed":
        check(rc != 0, "%s: the job failed, yet avihost exits 0\n%s" % (name, shown))
    elif want is not None:
        check(rc == want, "%s: exit %d, not %d\n%s" % (name, rc, want, shown))
    # A job that fails shows what the plug-in said about it.
    if re.search(r"^result [1-9]", out, re.M):
        check(re.search(PLUGIN_SAID, out, re.M), "%s: a failed job without the plug-in's texts\n%s" % (name, shown))
    for pattern in case.get("out", []):
        check(re.search(pattern, out, re.M), "%s: no /%s/ on standard output\n%s" % (name, pattern, shown))
    for pattern in case.get("err", []):
        check(re.search(pattern, err, re.M), "%s: no /%s/ on standard error\n%s" % (name, pattern, shown))
    lines = [line for line in err.splitlines() if line.startswith("avihost:")]
    if "lines" in case:
        check(len(lines) == case["lines"], "%s: %d avihost lines on standard error, not %d\n%s" %
              (name, len(lines), case["lines"], shown))
    check(not NOISE.search(err), "%s: Wine's own messages reach the user\n%s" % (name, shown))
    if output and "frames" in case:
        path = env.path(output)
        if case["frames"] is None:
            check(not os.path.exists(path), "%s: %s was written\n%s" % (name, output, shown))
        else:
            got = frames_read(path) if os.path.exists(path) else None
            check(got == case["frames"], "%s: ffprobe reads %s frames, not %d\n%s" % (name, got, case["frames"], shown))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True, help="wine-run of a prefix with MPNG")
    p.add_argument("--avihost", required=True)
    p.add_argument("--xvfb", required=True)
    p.add_argument("--work", required=True)
    env = Env(p.parse_args())
    os.makedirs(env.work, exist_ok=True)
    make_inputs(env)

    for case in NO_DISPLAY_CASES:
        run_case(env, case)
    if choose_blobs(env):
        with open(env.path("mpng.blob"), "rb") as f:
            blob = f.read()
        with open(env.path("cut.blob"), "wb") as f:
            f.write(blob[:30])
        for case in CASES:
            run_case(env, case)
    return finish("avihost reports every case as it should")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""What avihost says when a job cannot go as asked, one table of cases.

Each case is a real avihost run under Wine, in a prefix with Wine's codecs and
MPNG, as the user's prefix is after installing MPNG. A case states the exit
status (1 for what cannot be done, 2 for a command line that cannot be used),
the lines that must be on standard output (the results) and on standard error
(avihost's own "avihost: ..." lines: one line for a refusal, warnings before
an export, and the plug-in's texts of a failed job as "avihost: plug-in
said: ..."), and what the output file must hold. Standard output holds no
"avihost:" line, and every line ends in LF alone.

Hostile sizes (in files and in options) and options that contradict each
other are one table of their own: each is refused with one line and the
right status, and nothing escapes avihost uncaught. An existing output on a
terminal is overwritten only when the user answers y.

Choices that need the options dialog run under xvfb-run; the case without a
display runs first, before any session with one."""
import argparse
import os
import pty
import re
import select
import signal
import struct
import subprocess
import sys
import termios
import time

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
        return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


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
    hostile_inputs(env)


def write(env, name, data):
    with open(env.path(name), "wb") as f:
        f.write(data)


def wav_with_format(fmt_size, channels=2, rate=44100, bits=16, frames=100):
    """A WAV whose fmt chunk claims fmt_size bytes (16 are there)."""
    block = channels * (bits // 8)
    fmt = struct.pack("<HHIIHH", 1, channels, rate, rate * block, block, bits)
    data = bytes(block * frames)
    body = b"WAVE" + b"fmt " + struct.pack("<I", fmt_size) + fmt + b"data" + struct.pack("<I", len(data)) + data
    return b"RIFF" + struct.pack("<I", len(body)) + body


def hostile_inputs(env):
    write(env, "bigfmt.wav", wav_with_format(0xFFFFFFF0))
    write(env, "channels.wav", wav_with_format(16, channels=100))
    write(env, "bits.wav", wav_with_format(16, bits=12))
    write(env, "rate0.wav", wav_with_format(16, rate=0))
    write(env, "empty.y4m", b"")
    write(env, "header.y4m", b"YUV4MPEG2 W64 H48 F25:1 C420jpeg\n")
    write(env, "wide.y4m", b"YUV4MPEG2 W99999999999 H48 F25:1\nFRAME\n" + bytes(64))
    write(env, "rate0.y4m", b"YUV4MPEG2 W64 H48 F0:0\nFRAME\n" + bytes(64))
    write(env, "range.y4m", b"YUV4MPEG2 W64 H48 F25:1 XCOLORRANGE=SOMETIMES\nFRAME\n" + bytes(64))
    write(env, "longline.y4m", b"YUV4MPEG2 W64 H48 F25:1\nFRAME" + b"x" * 10000 + b"\n" + bytes(4608))
    write(env, "text.y4m", b"hello\n")
    write(env, "text.dll", b"hello\n")
    with open(env.path("huge.blob"), "wb") as f:
        f.truncate(17 << 20)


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


PLUGIN_SAID = r"^avihost: plug-in said: "

# Each case: avihost's arguments; display: under xvfb-run; rc: the exit
# status (or "failed": non-zero); out / err: patterns that must match
# standard output / error; lines: the number of "avihost:" lines on standard
# error; frames: the frames ffprobe must read from the output file (None:
# the file must not be there).
NO_DISPLAY_CASES = [
    dict(name="a choice without a display",
         args=["choose", "--codec", "MPNG", "--state", "nodisplay.blob"], rc=1, lines=1,
         err=[r"cannot apply the choice: .*no window can be created.*xvfb-run"]),
    # The codec's own dialog waits for an answer: only a desktop has someone
    # to give it.
    dict(name="configure without a display",
         args=["configure", "--codec", "MPNG", "--state", "nodisplay.blob"], rc=1, lines=1,
         err=[r"cannot apply the choice: .*no window can be created here \(no display: the codec's dialog waits for "
              r"someone at a desktop, so set DISPLAY"]),
    dict(name="configure --pass first without a display",
         args=["configure", "--pass", "first", "--codec", "MPNG", "--state", "nodisplay.blob"], rc=1, lines=1,
         err=[r"cannot run the codec's configuration dialog: no window can be created here \(no display: the dialog "
              r"waits for someone at a desktop, so set DISPLAY\)$"]),
]

CASES = [
    dict(name="a video row that is not listed", display=True,
         args=["choose", "--codec", "7"], rc=1, lines=1, err=[r"video row 7 is not in the listing"]),
    dict(name="an audio row that is not listed", display=True,
         args=["choose", "--audio", "9:9"], rc=1, lines=1, err=[r"audio row 9:9 is not in the listing"]),
    # The tone's 48 kHz goes through the ACM's PCM converter to the format's
    # 44,100 Hz (tests/host/audio_conversion_test.py reads the audio back).
    dict(name="a 44,100 Hz audio format for a 48 kHz source",
         args=["export", "--state", "ima.blob", "--frames", "10", "--size", "%dx%d" % (W, H), "rate.avi"],
         rc=0, lines=0, output="rate.avi", frames=10,
         out=[r"^conversion: +audio 48000 Hz stereo 16 bits to 44100 Hz stereo 16 bits \(the ACM's PCM converter\), "
              r"as the chosen format \(IMA ADPCM - 44100 Hz; 4 bits; Stereo\) is 44100 Hz stereo$",
              r"^audio: +.*, 44100 Hz, stereo, 16 bits$", r"^result 0: "]),
    dict(name="an audio format the PCM converter cannot reach",
         args=["export", "--state", "ima.blob", "--frames", "10", "--size", "%dx%d" % (W, H), "--bits", "24",
               "deep.avi"], rc=1, lines=1, output="deep.avi", frames=None,
         err=[r"^avihost: the ACM's PCM converter cannot convert 48000 Hz stereo 24 bits to 44100 Hz stereo 16 bits"]),
    dict(name="the same format for a 44,100 Hz source",
         args=["export", "--state", "ima.blob", "--frames", "10", "--size", "%dx%d" % (W, H), "--audio-rate",
               "44100", "ima.avi"], rc=0, lines=0, output="ima.avi", frames=10, out=[r"^result 0: "]),
    # A codec that takes none of the source's layout gets one it takes.
    dict(name="MPNG with the YV12 frames of a Y4M file",
         args=["export", "--state", "mpng.blob", "--y4m", "clip.y4m", "--no-audio", "yv12.avi"],
         rc=0, lines=0, output="yv12.avi", frames=5,
         out=[r"^conversion: +yv12 to rgb \(BT.601, limited range\), as its tag XCOLORRANGE=LIMITED says; the codec "
              r"MPNG takes rgb frames, not yv12$", r"^video: +PNG lossless video codec, 64x48 rgb"]),
    # --layout overrides the choice.
    dict(name="MPNG with the YV12 frames of a Y4M file, as --layout asks",
         args=["export", "--state", "mpng.blob", "--y4m", "clip.y4m", "--layout", "yv12", "--no-audio", "yv12.avi"],
         rc="failed", lines=1, output="yv12.avi", frames=None,
         err=[r"^avihost: plug-in said: VideoSequenceCompressor::prepare - codec MPNG does not accept YV12 frames of "
              r"64x48", r"warning: the chosen codec MPNG takes rgb frames, not the yv12 frames of this source: .*"
              r"\(--layout rgb converts them\)"]),
    dict(name="MPNG with the YV12 frames of a Y4M file converted to rgb",
         args=["export", "--state", "mpng.blob", "--y4m", "clip.y4m", "--layout", "rgb", "--no-audio", "rgb.avi"],
         rc=0, lines=0, output="rgb.avi", frames=5,
         out=[r"^conversion: +yv12 to rgb \(BT.601, limited range\), as its tag XCOLORRANGE=LIMITED says",
              r"^video: +PNG lossless video codec, 64x48 rgb"]),
    dict(name="a codec installed for decoding only",
         args=["export", "--codec", "CRAM", "--frames", "2", "cram.avi"], rc=1, lines=1, output="cram.avi",
         frames=None, err=[r"^avihost: CRAM \(CRAM, .*\) is installed but compresses none of the host's layouts"]),
    dict(name="two-pass with rgb frames",
         args=["export", "--state", "mpng.blob", "--two-pass", "--frames", "3", "--size", "%dx%d" % (W, H),
               "--no-audio", "twopass.avi"],
         rc="failed", lines=1,
         err=[r"^avihost: plug-in said: FirstPass: two-pass compression takes YV12 or YUY2 frames; the analysis pass "
              r"does not run on RGB", r"warning: --two-pass with rgb frames: the plug-in runs its analysis pass on "
              r"yv12 and yuy2 frames only, and the chosen codec MPNG takes rgb frames only"]),
    dict(name="two-pass without a codec",
         args=["export", "--two-pass", "--layout", "yuy2", "--frames", "3", "--size", "%dx%d" % (W, H),
               "--no-audio", "nocodec.avi"],
         rc=0, output="nocodec.avi", frames=3,
         out=[r"^analysis: +none: the plug-in ran one pass", r"^delivered: +3 frames, 0 audio sample frames$"],
         err=[r"warning: --two-pass without a chosen codec"]),
    dict(name="two-pass without a codec, with audio",
         args=["export", "--two-pass", "--layout", "yuy2", "--frames", "30", "--size", "%dx%d" % (W, H),
               "twopass-audio.avi"],
         rc=0, output="twopass-audio.avi", frames=30,
         out=[r"^analysis: +none: the plug-in ran one pass", r"^delivered: +30 frames, 48048 audio sample frames$"]),
    dict(name="a file that cannot be created",
         args=["export", "--frames", "2", "--size", "%dx%d" % (W, H), "/nonexistent-dir/x.avi"], rc=4, lines=1,
         out=[r"^file: +none written"],
         err=[r"^avihost: plug-in said: AVIOutputFile::_init - error opening file$",
              r"^avihost: cannot create /nonexistent-dir/x.avi: \S"]),
    dict(name="10-bit Y4M",
         args=["export", "--y4m", "deep.y4m", "--no-audio", "deep.avi"], rc=1, lines=1, output="deep.avi",
         frames=None, err=[r"colour space C420p10 has 10-bit samples; avihost delivers 8-bit frames only"]),
    dict(name="a picture larger than a frame the plug-in can store",
         args=["export", "--size", "40000x40000", "--frames", "1", "--no-audio", "big.avi"], rc=2, lines=1,
         output="big.avi", frames=None, err=[r"a 40000x40000 picture is too large: the plug-in stores frames of up to"]),
    dict(name="a Y4M file whose header claims a picture too large",
         args=["export", "--y4m", "huge.y4m", "--no-audio", "huge.avi"], rc=1, lines=1, output="huge.avi",
         frames=None, err=[r"huge.y4m: a 100000x100000 picture is too large"]),
    # Damaged input: the frames before it are in the file, and the export is
    # an error that says where (tests/host/damaged_input_test.py has more).
    dict(name="a Y4M file that ends inside a frame",
         args=["export", "--y4m", "cut.y4m", "--no-audio", "cut.avi"], rc=1, lines=1, output="cut.avi", frames=4,
         out=[r"^result 0: the plug-in finished the file with the 4 frames before the damaged input$"],
         err=[r"^avihost: cut.y4m ends 4514 bytes into frame 4 \(counting from 0\), which is left out \(at byte "
              r"23046\)$"]),
    dict(name="a BGRA file that ends inside a frame",
         args=["export", "--bgra", "clip.bgra", "--size", "%dx%d" % (W, H), "--no-audio", "bgra.avi"], rc=1,
         lines=1, output="bgra.avi", frames=3,
         err=[r"^avihost: clip.bgra ends 1000 bytes into frame 3 \(counting from 0\), which is left out \(at byte "
              r"37864\)$"]),
    dict(name="a WAV file that ends inside a sample frame",
         args=["export", "--wav", "odd.wav", "--frames", "2", "--size", "%dx%d" % (W, H), "odd.avi"], rc=0, lines=1,
         err=[r"warning: .*odd.wav ends 1 bytes into sample frame 4410 \(counting from 0\)"]),
    dict(name="a WAV file shorter than its data chunk says",
         args=["export", "--wav", "short.wav", "--frames", "2", "--size", "%dx%d" % (W, H), "short.avi"], rc=0,
         lines=1, err=[r"warning: .*short.wav ends early, after 4410 sample frames: its data chunk says 21640 "
                       r"bytes, the file holds 17640"]),
    dict(name="the same file read to its end",
         args=["export", "--wav", "short.wav", "--frames", "10", "--size", "%dx%d" % (W, H), "shortend.avi"], rc=1,
         lines=1, err=[r"^avihost: short.wav ends early, after 4410 sample frames: its data chunk says 21640 "
                       r"bytes, the file holds 17640 \(at byte 17684\)$"]),
    dict(name="a settings blob the plug-in does not take",
         args=["load-state", "random.blob"], rc=1, lines=1,
         err=[r"the plug-in did not take the settings blob in random.blob: it does not begin with the settings tag"]),
    dict(name="a settings blob cut short",
         args=["load-state", "cut.blob"], rc=1, lines=1,
         err=[r"did not take the settings blob in cut.blob: its size field says \d+ bytes, the file has 30"]),
    dict(name="a settings blob the plug-in takes",
         args=["load-state", "mpng.blob"], rc=0, lines=0,
         out=[r"^settings blob: \d+ bytes taken from mpng.blob$", r"^video: +PNG lossless video codec \(takes rgb",
              r"^  \* MPNG  single (\d+) bytes [0-9a-f]{16}  first \1 bytes [0-9a-f]{16}  second \1 bytes [0-9a-f]{16}$"]),
    dict(name="a settings blob naming a codec that is not installed",
         args=["load-state", "fourcc.blob"], rc=0, lines=1,
         out=[r"^video: +Uncompressed$"],
         err=[r"warning: the settings blob names video codec 'LPNG' \(0x474E504C\), which is not installed: "
              r"exports will store the video uncompressed"]),
    dict(name="the same blob before an export",
         args=["export", "--state", "fourcc.blob", "--frames", "2", "--size", "%dx%d" % (W, H), "fourcc.avi"],
         rc=0, lines=1, output="fourcc.avi", frames=2,
         err=[r"warning: the settings blob names video codec 'LPNG'"]),
    dict(name="a settings blob naming an audio format no driver offers",
         args=["load-state", "tag.blob"], rc=0, lines=1,
         err=[r"warning: the settings blob names an audio format \(format tag 0x0010, 44100 Hz, 2 channels, "
              r"\d+ bytes/s\) that no installed ACM driver offers: exports with audio will fail"]),
    dict(name="a settings blob whose audio format counts more extra bytes than it stores",
         args=["load-state", "cbsize.blob"], rc=1, lines=1,
         err=[r"^avihost: the plug-in did not take the settings blob in cbsize.blob: its audio format's cbSize "
              r"counts 65535 extra bytes, but the blob stores 2 after the format's 18$"]),
    dict(name="the same blob before an export",
         args=["export", "--state", "cbsize.blob", "--frames", "2", "--size", "%dx%d" % (W, H), "cbsize.avi"],
         rc=1, lines=1, output="cbsize.avi", frames=None,
         err=[r"^avihost: the plug-in did not take the settings blob in cbsize.blob: its audio format's cbSize"]),
    dict(name="a plug-in that is no DLL",
         args=["--dll", "text.dll", "info"], rc=1, lines=1,
         err=[r"^avihost: cannot load plug-in text.dll: \S.* \(error 193\)$"]),
    dict(name="a settings file larger than any blob",
         args=["load-state", "huge.blob"], rc=1, lines=1,
         err=[r"^avihost: huge.blob is larger than any settings blob"]),
    dict(name="a source shorter than the frames asked for",
         args=["export", "--y4m", "clip.y4m", "--frames", "100", "--no-audio", "short.avi"], rc=0, lines=1,
         output="short.avi", frames=5,
         err=[r"warning: clip.y4m holds 5 frames, fewer than the 100 asked for: the export has 5"]),
    dict(name="a source shorter than the duration asked for",
         args=["export", "--y4m", "clip.y4m", "--duration", "2.5", "--no-audio", "shorter.avi"], rc=0, lines=1,
         output="shorter.avi", frames=5,
         err=[r"warning: clip.y4m holds 5 frames, fewer than the 63 asked for \(2.5 s\): the export has 5$"]),
]

# Hostile sizes and contradictions: (name, arguments, exit status, the one
# line on standard error). An export's output must not appear.
REFUSALS = [
    ("a WAV fmt chunk of 0xFFFFFFF0 bytes", ["--wav", "bigfmt.wav"], 1,
     r"bigfmt.wav: its fmt chunk says 4294967280 bytes; a PCM format has 16 to 1024"),
    ("a WAV of 100 channels", ["--wav", "channels.wav"], 1,
     r"channels.wav: PCM of 100 channels, 44100 Hz and 16 bits is not what avihost delivers"),
    ("a WAV of 12-bit samples", ["--wav", "bits.wav"], 1, r"bits.wav: PCM of 2 channels, 44100 Hz and 12 bits"),
    ("a WAV of 0 Hz", ["--wav", "rate0.wav"], 1, r"rate0.wav: PCM of 2 channels, 0 Hz"),
    ("an empty Y4M file", ["--y4m", "empty.y4m"], 1, r"empty.y4m is empty: it holds no YUV4MPEG2 header"),
    ("a Y4M file of a header alone", ["--y4m", "header.y4m"], 1, r"header.y4m holds no frame: there is nothing"),
    ("a Y4M width past 32 bits", ["--y4m", "wide.y4m"], 1,
     r"wide.y4m: the header lacks a picture size from 1 to 2147483647"),
    ("a Y4M frame rate of 0:0", ["--y4m", "rate0.y4m"], 1, r"rate0.y4m: the header's frame rate F0:0 is not two"),
    ("a Y4M colour range of another name", ["--y4m", "range.y4m"], 1,
     r"range.y4m: the header's colour range XCOLORRANGE=SOMETIMES is neither FULL nor LIMITED"),
    ("a Y4M frame header of 10,000 bytes", ["--y4m", "longline.y4m"], 1, r"longline.y4m holds no frame"),
    ("a text file as a Y4M file", ["--y4m", "text.y4m"], 1, r"text.y4m is not a YUV4MPEG2 file"),
    ("a missing Y4M file", ["--y4m", "missing.y4m"], 1, r"cannot open missing.y4m: \S"),
    ("--audio-rate 600000000", ["--audio-rate", "600000000"], 2,
     r"bad value for --audio-rate: 600000000 is not a whole number from 1 to 768000 Hz"),
    ("--channels 100", ["--channels", "100"], 2, r"bad value for --channels: 100 is not a whole number from 1 to 8"),
    ("--size 0x5", ["--size", "0x5"], 2, r"bad value for --size: 0x5 is not a size WxH of whole numbers from 1"),
    ("--size of 32-bit overflow", ["--size", "4294967297x2"], 2, r"bad value for --size"),
    ("--rate 0", ["--rate", "0"], 2, r"bad value for --rate: 0 is not a rate R or R/S"),
    ("--frames 0", ["--frames", "0"], 2, r"bad value for --frames: 0 is not a whole number from 1 to 2147483647"),
    ("--frames past 64 bits", ["--frames", "99999999999999999999"], 2, r"bad value for --frames"),
    ("--duration 0", ["--duration", "0"], 2, r"bad value for --duration: 0 is not a number of seconds above 0"),
    ("--duration 1e300", ["--duration", "1e300"], 2, r"bad value for --duration"),
    ("--duration shorter than a frame", ["--duration", "0.001"], 2,
     r"the export would have no frame: 0.001 s \(--duration\) at 30000/1001 frames per second is less than one$"),
    ("a rate too low for the pattern's length", ["--rate", "1/100"], 2,
     r"the export would have no frame: 10 s \(the pattern's length without --frames or --duration\) at 1/100 frames"),
    ("--bits 12", ["--bits", "12"], 2, r"bad value for --bits: 12 is not 8, 16, 24 or 32"),
    ("--size with --y4m", ["--y4m", "clip.y4m", "--size", "32x32"], 2,
     r"--size does not go with --y4m: a Y4M file's header gives its size"),
    ("--audio-rate with --wav", ["--wav", "odd.wav", "--audio-rate", "44100"], 2,
     r"--audio-rate does not go with --wav: a WAV file's header gives its rate"),
    ("--duration with --frames", ["--frames", "3", "--duration", "2"], 2,
     r"--duration does not go with --frames: both give the length"),
    ("--y4m with --bgra", ["--y4m", "clip.y4m", "--bgra", "clip.bgra"], 2, r"--y4m and --bgra each name the video"),
    ("--wav with --no-audio", ["--no-audio", "--wav", "odd.wav"], 2, r"--wav does not go with --no-audio"),
    ("--bgra without --size", ["--bgra", "clip.bgra"], 2, r"--bgra needs --size"),
    ("--frames with --no-video", ["--no-video", "--frames", "5"], 2,
     r"--frames does not go with --no-video: there is no video to count frames of"),
    ("both sources from standard input", ["--y4m", "/dev/stdin", "--wav", "-"], 2,
     r"--y4m /dev/stdin and --wav - cannot both read standard input"),
    ("an option given twice", ["--frames", "2", "--frames", "3"], 2, r"--frames is given twice"),
    ("two outputs", ["one.avi"], 2, r"more than one output path"),
    ("an unknown option", ["--fast"], 2, r"unknown option --fast"),
]

# Command lines that are not usable before any command runs.
TOP_REFUSALS = [
    ("no arguments", [], 2, r"^usage: avihost "),
    ("an unknown command", ["transcode"], 2, r"^avihost: unknown command transcode"),
    ("an unknown global option", ["--quiet", "info"], 2, r"^avihost: unknown option --quiet"),
]


def run_refusal(env, name, args, rc_want, pattern, export=True):
    out_file = env.path("refused.avi")
    if os.path.exists(out_file):
        os.remove(out_file)
    rc, out, err = env.avihost_run(["export"] + args + ["refused.avi"] if export else args)
    shown = "%s: exit %d\n--- stdout\n%s--- stderr\n%s" % (name, rc, out, err)
    check(rc == rc_want, "%s: exit %d, not %d\n%s" % (name, rc, rc_want, shown))
    check(re.search(pattern, err, re.M), "%s: no /%s/ on standard error\n%s" % (name, pattern, shown))
    lines = [line for line in err.splitlines() if line.startswith("avihost:")]
    check(len(lines) == (1 if export or args else 0),
          "%s: %d avihost lines on standard error, not one\n%s" % (name, len(lines), shown))
    check(not re.search(r"terminate called|Unhandled exception|page fault", out + err),
          "%s: avihost crashed\n%s" % (name, shown))
    check(not os.path.exists(out_file), "%s: refused.avi was written\n%s" % (name, shown))


def run_case(env, case):
    name = case["name"]
    output = case.get("output")
    if output and os.path.exists(env.path(output)):
        os.remove(env.path(output))
    args = case["args"]
    if args[0] == "export":
        args = ["-y"] + args
    rc, out, err = env.avihost_run(args, display=case.get("display", False))
    check("\r" not in out and "\r" not in err, "%s: a line ends in CR LF" % name)
    check(not re.search(r"^avihost:", out, re.M), "%s: avihost's own messages on standard output\n%s" % (name, out))
    shown = "%s: exit %d\n--- stdout\n%s--- stderr\n%s" % (name, rc, out, err)
    want = case.get("rc")
    if want == "failed":
        check(rc != 0, "%s: the job failed, yet avihost exits 0\n%s" % (name, shown))
    elif want is not None:
        check(rc == want, "%s: exit %d, not %d\n%s" % (name, rc, want, shown))
    # A job that fails shows what the plug-in said about it.
    if re.search(r"^result [1-9]", out, re.M):
        check(re.search(PLUGIN_SAID, err, re.M), "%s: a failed job without the plug-in's texts\n%s" % (name, shown))
    for pattern in case.get("out", []):
        check(re.search(pattern, out, re.M), "%s: no /%s/ on standard output\n%s" % (name, pattern, shown))
    for pattern in case.get("err", []):
        check(re.search(pattern, err, re.M), "%s: no /%s/ on standard error\n%s" % (name, pattern, shown))
    lines = [line for line in err.splitlines() if line.startswith("avihost:") and not re.match(PLUGIN_SAID, line)]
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


def outputs_that_are_sources(env):
    """An output that is one of the export's own inputs, by its own name or
    by another (a hard link, a path through "."): refused before anything is
    written, also with -y, as ffmpeg refuses an output that is its input; the
    input keeps every byte."""
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=%dx%d:rate=25" % (W, H), "-frames:v", "5", "-pix_fmt", "yuv420p",
           env.path("same.y4m"))
    ffmpeg("-f", "lavfi", "-i", "testsrc=size=%dx%d:rate=25" % (W, H), "-frames:v", "3", "-pix_fmt", "bgra",
           "-f", "rawvideo", env.path("same.bgra"))
    wav(env.path("same.wav"), 4410)
    rc, out, err = env.avihost_run(["-y", "save-state", "same.blob"])
    check(rc == 0, "save-state: exit %d\n%s%s" % (rc, out, err))
    if os.path.exists(env.path("link.y4m")):
        os.remove(env.path("link.y4m"))
    os.link(env.path("same.y4m"), env.path("link.y4m"))
    size = ["--size", "%dx%d" % (W, H)]
    cases = [
        ("a Y4M source", ["--y4m", "same.y4m", "--no-audio"], "same.y4m", "same.y4m", r"--y4m reads"),
        ("a Y4M source by a hard link", ["--y4m", "same.y4m", "--no-audio"], "link.y4m", "same.y4m",
         r"--y4m reads"),
        ("a Y4M source through .", ["--y4m", "same.y4m", "--no-audio"], "./same.y4m", "same.y4m", r"--y4m reads"),
        ("a BGRA source", ["--bgra", "same.bgra", "--no-audio"] + size, "same.bgra", "same.bgra", r"--bgra reads"),
        ("a WAV source", ["--wav", "same.wav", "--frames", "2"] + size, "same.wav", "same.wav", r"--wav reads"),
        ("the settings file", ["--state", "same.blob", "--frames", "2", "--no-audio"] + size, "same.blob",
         "same.blob", r"--state"),
    ]
    for name, args, output, source, pattern in cases:
        with open(env.path(source), "rb") as f:
            before = f.read()
        rc, out, err = env.avihost_run(["-y", "export"] + args + [output])
        shown = "%s: exit %d\n--- stdout\n%s--- stderr\n%s" % (name, rc, out, err)
        with open(env.path(source), "rb") as f:
            kept = f.read() == before
        lines = [line for line in err.splitlines() if line.startswith("avihost:")]
        check(kept, "%s: the source was overwritten\n%s" % (name, shown))
        check(rc == 1 and len(lines) == 1 and re.search(r"^avihost: cannot write the export to %s: .*%s" %
                                                         (re.escape(output), pattern), err, re.M),
              "%s: not refused with one line\n%s" % (name, shown))


def on_a_terminal(env, args, answer):
    """avihost on a terminal of its own; answer is typed once it asks.
    Returns what the terminal showed, without Wine's cursor movements."""
    pid, fd = pty.fork()
    if pid == 0:
        os.chdir(env.work)
        os.environ.pop("DISPLAY", None)
        os.execv(env.runner, [env.runner, env.avihost] + args)
    shown, answered, deadline = b"", False, time.time() + 120
    while time.time() < deadline:
        ready, _, _ = select.select([fd], [], [], 1)
        if not ready:
            continue
        try:
            chunk = os.read(fd, 4096)
        except OSError:
            break
        if not chunk:
            break
        shown += chunk
        if not answered and "Overwrite? [y/N]" in terminal_text(shown):
            # Enter, as Wine's console reads it: a CR the terminal must not
            # turn into LF before Wine has set its own modes.
            attrs = termios.tcgetattr(fd)
            attrs[0] &= ~termios.ICRNL
            termios.tcsetattr(fd, termios.TCSANOW, attrs)
            os.write(fd, answer.encode() + b"\r")
            answered = True
    done, status = os.waitpid(pid, os.WNOHANG)
    if not done:
        # Still waiting for an answer it was never given.
        os.kill(pid, signal.SIGKILL)
        _, status = os.waitpid(pid, 0)
    return os.waitstatus_to_exitcode(status), terminal_text(shown), answered


def terminal_text(shown):
    """What a terminal shows of Wine's console output: its cursor moves to
    the right are blanks, its other controls nothing."""
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), shown.decode(errors="replace"))
    return re.sub(r"\x1b\[[0-9;?]*[A-Za-z]", "", text)


def overwrite_on_a_terminal(env):
    """An existing output on a terminal: avihost asks, and keeps the file
    unless the user answers y."""
    path = env.path("asked.avi")
    for answer, kept in (("n", True), ("y", False)):
        with open(path, "w") as f:
            f.write("keep me\n")
        rc, shown, answered = on_a_terminal(env, ["export", "--frames", "2", "--size", "32x16", "--no-audio",
                                                  "asked.avi"], answer)
        with open(path, "rb") as f:
            still = f.read() == b"keep me\n"
        check(answered, "answer %s: avihost did not ask before overwriting:\n%s" % (answer, shown))
        check(still == kept and rc == (1 if kept else 0),
              "answer %s: exit %d, the file %s\n%s" % (answer, rc, "kept" if still else "overwritten", shown))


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
        flipped = bytearray(blob)
        flipped[8] ^= 0x01  # the video FourCC: MPNG becomes LPNG
        write(env, "fourcc.blob", bytes(flipped))
        with open(env.path("ima.blob"), "rb") as f:
            ima = bytearray(f.read())
        ima[20] ^= 0x01  # the audio format tag: 0x0011 becomes 0x0010
        write(env, "tag.blob", bytes(ima))
        ima[20] ^= 0x01
        ima[36:38] = b"\xff\xff"  # cbSize 65535 in IMA ADPCM's 20-byte format
        write(env, "cbsize.blob", bytes(ima))
        for case in CASES:
            run_case(env, case)
    for name, args, rc, pattern in REFUSALS:
        run_refusal(env, name, args, rc, pattern)
    for name, args, rc, pattern in TOP_REFUSALS:
        run_refusal(env, name, args, rc, pattern, export=False)
    outputs_that_are_sources(env)
    overwrite_on_a_terminal(env)
    return finish("avihost reports every case as it should")


if __name__ == "__main__":
    sys.exit(main())

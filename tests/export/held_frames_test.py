#!/usr/bin/env python3
"""Exports through a codec that holds frames back, read back by ffprobe,
MPlayer and GStreamer: the test codec answers its first D pictures with
0 bytes (flagged as key frames) and then gives one out per call, in order;
it lets the held ones go on further input, or only on calls past the
announced frame count (which a single pass never reaches), or never. Each
frame it gives out carries the number of its input picture.

Every frame the host gave must be in the file once, in order, the first
picture at time 0, one video chunk per frame, the audio whole and from time
0; where the codec keeps frames for good, the job ends within its bound with
result 4 and names how many frames it kept, and the file holds the others.
The same through flout.dll and avihost, with the codec scripted by a file."""
import argparse
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish, winpath  # noqa: E402

RECORD = 24            # bytes of each frame the codec gives out
FRAME_RATE = (30000, 1001)
SAMPLE_RATE, SAMPLE_BYTES = 48000, 4
DRAIN_PATIENCE = 1024  # calls in a row without a frame after which the job gives up
UNKNOWN_COUNT = 0x0FFFFFFF

CASES = ["%d:50:%s:%s:%s:yv12" % (d, release, passes, audio)
         for d in (1, 3, 40) for release in ("input", "count")
         for passes in ("one", "two") for audio in ("audio", "mute")]
CASES += [
    "40:10:input:one:audio:yuy2",   # the codec gives nothing before the host's last frame
    "40:10:count:two:mute:yuy2",
    "3:20:input:one:audio:rgb",     # the drain's input is the job's own 24-bit frame
    "5:20:never:one:audio:yv12",
    "5:20:never:two:mute:yv12",
]


def audio_bytes(frames):
    num = frames * SAMPLE_RATE * FRAME_RATE[1]
    return (2 * num + FRAME_RATE[0]) // (2 * FRAME_RATE[0]) * SAMPLE_BYTES


def expectation(case):
    hold, frames, release, passes, audio, _ = case.split(":")
    hold, frames = int(hold), int(frames)
    complete = release == "input" or (release == "count" and passes == "two")
    kept = 0 if complete else min(hold, frames)
    if complete:
        drain = hold if release == "input" else min(hold, frames)
    else:
        drain = DRAIN_PATIENCE
    return {"frames": frames, "two": passes == "two", "audio": audio == "audio", "result": 0 if complete else 4,
            "kept": kept, "inputs": list(range(frames - kept)), "drain": drain}


def records(data):
    """The input numbers of a run of the codec's frames."""
    return [int.from_bytes(data[i:i + 4], "little") for i in range(0, len(data) - RECORD + 1, RECORD)]


def hex_dump_bytes(dump):
    out = bytearray()
    for line in dump.strip().split("\n"):
        hexpart = line.split(":", 1)[1][:40] if ":" in line else ""
        out += bytes.fromhex(hexpart.replace(" ", ""))
    return bytes(out)


def read_ffprobe(path, want, pcm):
    p = subprocess.run(["ffprobe", "-v", "error", "-show_packets", "-show_data", "-of", "json", path],
                       capture_output=True, text=True)
    check(not p.stderr.strip(), "ffprobe complains: %s" % p.stderr.strip()[:300])
    packets = json.loads(p.stdout or "{}").get("packets", [])
    video = [x for x in packets if x["codec_type"] == "video"]
    got = [int.from_bytes(hex_dump_bytes(x.get("data", ""))[:4], "little") for x in video]
    check(got == want["inputs"], "ffprobe reads the frames %s" % got)
    check(all(int(x["size"]) == RECORD for x in video), "ffprobe reads an empty or short video packet")
    check([int(x["pts"]) for x in video] == list(range(len(video))),
          "ffprobe's video times %s are not one frame apart from 0" % [x["pts"] for x in video][:8])
    audio = [x for x in packets if x["codec_type"] == "audio"]
    if want["audio"]:
        check(audio and float(audio[0]["pts_time"]) == 0.0, "the audio does not start at time 0")
        a = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:a", "-f", "s16le", "-"],
                           capture_output=True)
        check(a.stdout == pcm, "ffmpeg decodes %d audio bytes, the host gave %d%s" %
              (len(a.stdout), len(pcm), " (they differ)" if len(a.stdout) == len(pcm) else ""))
    else:
        check(not audio, "ffprobe reads audio in a file without")


def read_mplayer(path, want, pcm, tmp):
    dump = os.path.join(tmp, "mplayer.video")
    if os.path.exists(dump):
        os.remove(dump)
    subprocess.run(["mplayer", "-really-quiet", "-nolirc", "-noconfig", "all", "-demuxer", "avi", "-dumpvideo",
                    "-dumpfile", dump, path], capture_output=True, stdin=subprocess.DEVNULL)
    data = open(dump, "rb").read() if os.path.exists(dump) else b""
    # Each packet as a 32-bit length and its bytes, a length of -1 at the end.
    got, at = [], 0
    while at + 4 <= len(data):
        n = int.from_bytes(data[at:at + 4], "little")
        if n == 0xFFFFFFFF:
            break
        check(n == RECORD, "MPlayer reads a video packet of %d bytes" % n)
        got += records(data[at + 4:at + 4 + n])
        at += 4 + n
    check(got == want["inputs"], "MPlayer reads the frames %s" % got)
    if want["audio"]:
        adump = os.path.join(tmp, "mplayer.audio")
        if os.path.exists(adump):
            os.remove(adump)
        subprocess.run(["mplayer", "-really-quiet", "-nolirc", "-noconfig", "all", "-demuxer", "avi", "-dumpaudio",
                        "-dumpfile", adump, path], capture_output=True, stdin=subprocess.DEVNULL)
        audio = open(adump, "rb").read() if os.path.exists(adump) else b""
        check(audio == pcm, "MPlayer reads %d audio bytes, the host gave %d" % (len(audio), len(pcm)))


def read_gstreamer(path, want, pcm, tmp):
    frames = os.path.join(tmp, "gst-frames")
    shutil.rmtree(frames, ignore_errors=True)
    os.mkdir(frames)
    audio = os.path.join(tmp, "gst.audio")
    pipe = ["gst-launch-1.0", "-m", "filesrc", "location=" + path, "!", "avidemux", "name=d", "d.video_0", "!",
            "queue", "!", "multifilesink", "next-file=buffer", "post-messages=true",
            "location=" + os.path.join(frames, "f%05d.bin")]
    if want["audio"]:
        pipe += ["d.audio_0", "!", "queue", "!", "filesink", "location=" + audio]
    p = subprocess.run(pipe, capture_output=True, text=True)
    names = sorted(os.listdir(frames))
    got = []
    for name in names:
        data = open(os.path.join(frames, name), "rb").read()
        check(len(data) == RECORD, "GStreamer reads a video buffer of %d bytes" % len(data))
        got += records(data)
    check(got == want["inputs"], "GStreamer reads the frames %s" % got)
    times = [int(t) for t in re.findall(r"GstMultiFileSink, filename=[^,]*, index=\(int\)\d+, "
                                        r"timestamp=\(guint64\)(\d+)", p.stdout)]
    expected = [k * 1000000000 * FRAME_RATE[1] // FRAME_RATE[0] for k in range(len(got))]
    check(len(times) == len(got) and all(abs(a - b) <= 1 for a, b in zip(times, expected)),
          "GStreamer's video times %s are not one frame apart from 0" % times[:6])
    if want["audio"]:
        data = open(audio, "rb").read() if os.path.exists(audio) else b""
        check(data == pcm, "GStreamer reads %d audio bytes, the host gave %d" % (len(data), len(pcm)))


def judge(tmp, case, out):
    name = case.replace(":", "-")
    want = expectation(case)
    print("case " + name)
    line = re.search(r"^case %s result (-?\d+) given (\d+) written (\d+) kept (-?\d+) inputs([ \d-]*)$" %
                     re.escape(name), out, re.M)
    calls = re.search(r"^calls %s analysis (\d+) announced (-?\d+) drain (\d+) drain-input-last (\d)$" %
                      re.escape(name), out, re.M)
    if not check(line is not None and calls is not None, "%s: the tool says nothing of it" % name):
        return
    result, written, kept = int(line.group(1)), int(line.group(3)), int(line.group(4))
    inputs = [int(x) for x in line.group(5).split()]
    check(result == want["result"], "%s: result %d, not %d" % (name, result, want["result"]))
    check(kept == want["kept"], "%s: the debug output names %d frames kept back, not %d" % (name, kept, want["kept"]))
    check(written == len(want["inputs"]) and inputs == want["inputs"],
          "%s: the file holds the frames %s" % (name, inputs))
    analysis, announced, drain = int(calls.group(1)), int(calls.group(2)), int(calls.group(3))
    frames = want["frames"]
    if want["two"]:
        check(analysis == frames, "%s: the analysis pass made %d calls for %d frames" % (name, analysis, frames))
        check(announced == frames, "%s: the second pass is announced as %d frames" % (name, announced))
    else:
        check(analysis == 0 and announced == UNKNOWN_COUNT, "%s: a single pass announced %d" % (name, announced))
    check(drain == want["drain"], "%s: %d calls after the last frame, not %d" % (name, drain, want["drain"]))
    check(calls.group(4) == "1", "%s: a call after the last frame was not given the host's last frame" % name)

    path = os.path.join(tmp, name + ".avi")
    pcm = open(os.path.join(tmp, name + ".pcm"), "rb").read()
    check(len(pcm) == (audio_bytes(frames) if want["audio"] else 0),
          "%s: the host gave %d audio bytes for %d frames" % (name, len(pcm), frames))
    read_ffprobe(path, want, pcm)
    read_mplayer(path, want, pcm, tmp)
    read_gstreamer(path, want, pcm, tmp)


# Through flout.dll and avihost, the test codec scripted by a file: one
# pass, two passes (the second announced as long as the first found the job,
# which releases the held frames past that count), and a codec that keeps
# five frames for good.
AVIHOST_CASES = [
    ("hold=40", [], 120, 0),
    ("hold=40 release=1", ["--two-pass"], 120, 0),
    ("hold=5 release=2", [], 30, 4),
]


def export_through_avihost(a, tmp):
    for n, (script, extra, frames, result) in enumerate(AVIHOST_CASES):
        name = "avihost %s %s" % (script, " ".join(extra))
        print("case " + name)
        script_path = os.path.join(tmp, "script%d.txt" % n)
        with open(script_path, "w") as f:
            f.write("TST1 layouts=7 size=%d %s\n" % (RECORD, script))
        out = os.path.join(tmp, "avihost%d.avi" % n)
        r = subprocess.run([a.wine, a.avihost, "-y", "export", "--codec", "TST1", "--size", "64x48", "--layout",
                            "yv12", "--frames", str(frames)] + extra + [winpath(out)],
                           capture_output=True, text=True, timeout=120,
                           env=dict(os.environ, VCM_TEST_SCRIPT=winpath(script_path)))
        check(r.returncode == result, "%s: avihost exits with %d, not %d: %s" %
              (name, r.returncode, result, r.stderr.strip()[-300:]))
        kept = 0 if result == 0 else 5
        if result != 0:
            check("the codec kept back 5 of the %d frames it was given" % frames in r.stderr,
                  "%s: avihost does not say how many frames the codec kept: %s" % (name, r.stderr.strip()[-300:]))
        p = subprocess.run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-show_packets", "-show_data",
                            "-of", "json", out], capture_output=True, text=True)
        video = json.loads(p.stdout or "{}").get("packets", [])
        got = [int.from_bytes(hex_dump_bytes(x.get("data", ""))[:4], "little") for x in video]
        want = list(range(frames - kept))
        check(got == want, "%s: ffprobe reads the frames %s" % (name, got))
        check([int(x["pts"]) for x in video] == list(range(len(video))), "%s: the video times are not one frame "
              "apart from 0" % name)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--avihost", required=True)
    ap.add_argument("--tmp", required=True)
    a = ap.parse_args()
    for tool in ("ffprobe", "ffmpeg", "mplayer", "gst-launch-1.0"):
        if not shutil.which(tool):
            print("missing " + tool)
            return 1
    with tempfile.TemporaryDirectory(dir=a.tmp, prefix="held-frames-") as tmp:
        r = subprocess.run([a.wine, a.tool, winpath(tmp)] + CASES, capture_output=True, text=True, timeout=240)
        if not check(r.returncode == 0, "the export tool failed: %s %s" % (r.stdout[-2000:], r.stderr[-2000:])):
            return finish()
        for problem in re.findall(r"^problem (.*)$", r.stdout, re.M):
            check(False, "the tool finds: " + problem)
        for case in CASES:
            judge(tmp, case, r.stdout)
        export_through_avihost(a, tmp)
    return finish()


if __name__ == "__main__":
    sys.exit(main())

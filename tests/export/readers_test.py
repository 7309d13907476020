#!/usr/bin/env python3
"""Exports through the plug-in with avihost and has independent readers
(ffprobe, ffmpeg, mediainfo) read the files back: every frame and every
sample must come back exactly as the source made it, in the right number.
The cases that need xvfb-run or script(1) are skipped without them, and the
test then ends as skipped (77), not as passed."""
import argparse
import array
import math
import os
import re
import shutil
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish, winpath  # noqa: E402

PIX_FMT = {"rgb": "bgr24", "yv12": "yuv420p", "yuy2": "yuyv422"}
SKIP = 77
skipped = []


def skip(what):
    """A case that cannot run here: the whole test reports a skip, not a pass."""
    skipped.append(what)
    print("  skipped: " + what)
PCM_FMT = {8: "u8", 16: "s16le", 24: "s24le", 32: "s32le"}


class Env:
    def __init__(self, build, dump, tmp):
        self.build, self.dump, self.tmp = build, dump, tmp
        self.wine = os.path.join(build, "tests", "wine-run")
        self.avihost = os.path.join(build, "bin", "avihost.exe")

    def run_wine(self, exe, args):
        return subprocess.run([self.wine, exe] + args, capture_output=True, text=True)

    def export(self, args, out):
        r = self.run_wine(self.avihost, ["export"] + args + [winpath(out)])
        m = re.search(r"delivered:\s+(\d+) frames, (\d+) audio sample frames", r.stdout)
        res = re.search(r"result (\d+):", r.stdout)
        return r, (int(m.group(1)), int(m.group(2))) if m else (None, None), int(res.group(1)) if res else None

    def reference(self, kind, a, b, c, first, count, path):
        r = self.run_wine(self.dump, [kind, str(a), str(b), str(c), str(first), str(count), winpath(path)])
        if r.returncode != 0:
            raise RuntimeError("pattern_dump failed: " + r.stderr)
        with open(path, "rb") as f:
            return f.read()


def ffprobe_counts(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_type,codec_tag_string,nb_frames,nb_read_frames,width,height,sample_rate,channels",
                        "-of", "compact=p=0:nk=0", path], capture_output=True, text=True)
    streams = []
    for line in r.stdout.splitlines():
        streams.append(dict(kv.split("=", 1) for kv in line.split("|") if "=" in kv))
    return streams, r.stderr


def decode(path, args):
    r = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path] + args + ["-"], capture_output=True)
    return r.stdout, r.stderr.decode(errors="replace")


def first_difference(a, b, unit):
    n = min(len(a), len(b))
    for i in range(n):
        if a[i] != b[i]:
            return "first difference at byte %d (unit %d)" % (i, i // unit)
    return "lengths %d and %d" % (len(a), len(b))


def case(env, name, layout, width, height, frames, rate="30000/1001", audio=None, extra=()):
    print("case %s: %s %dx%d, %d frames, audio %s" % (name, layout, width, height, frames, audio))
    out = os.path.join(env.tmp, name + ".avi")
    args = ["--layout", layout, "--size", "%dx%d" % (width, height), "--frames", str(frames), "--rate", rate]
    if audio:
        arate, ch, bits = audio
        args += ["--audio-rate", str(arate), "--channels", str(ch), "--bits", str(bits)]
    else:
        args += ["--no-audio"]
    args += list(extra)
    r, (vframes, aframes), result = env.export(args, out)
    if not check(result == 0 and r.returncode == 0, "%s: export result %s, exit %d\n%s%s" %
                 (name, result, r.returncode, r.stdout, r.stderr)):
        return
    check(vframes == frames, "%s: avihost delivered %s frames, not %d" % (name, vframes, frames))

    streams, err = ffprobe_counts(out)
    check(not err.strip(), "%s: ffprobe complains: %s" % (name, err.strip()))
    video = [s for s in streams if s.get("codec_type") == "video"]
    sound = [s for s in streams if s.get("codec_type") == "audio"]
    if check(len(video) == 1, "%s: one video stream, ffprobe saw %d" % (name, len(video))):
        v = video[0]
        check(v.get("nb_frames") == str(frames), "%s: header frame count %s" % (name, v.get("nb_frames")))
        check(v.get("nb_read_frames") == str(frames), "%s: frames read %s" % (name, v.get("nb_read_frames")))
        check(v.get("width") == str(width) and v.get("height") == str(height), "%s: size" % name)
    check(len(sound) == (1 if audio else 0), "%s: %d audio streams" % (name, len(sound)))

    got, err = decode(out, ["-map", "0:v", "-f", "rawvideo", "-pix_fmt", PIX_FMT[layout]])
    check(not err.strip(), "%s: ffmpeg video: %s" % (name, err.strip()))
    want = env.reference("video", layout, width, height, 0, frames, os.path.join(env.tmp, name + ".vref"))
    frame_bytes = len(want) // frames if frames else 1
    check(got == want, "%s: decoded video differs from the source: %s" %
          (name, first_difference(got, want, frame_bytes)))

    if audio:
        arate, ch, bits = audio
        s = sound[0] if sound else {}
        check(s.get("sample_rate") == str(arate) and s.get("channels") == str(ch), "%s: audio format %s" % (name, s))
        # The audio of exactly the video's length, to the nearest sample frame.
        num, den = (int(x) for x in rate.split("/"))
        expected = (2 * frames * den * arate + num) // (2 * num)
        check(aframes == expected, "%s: avihost delivered %s sample frames, the video lasts %d" %
              (name, aframes, expected))
        got, err = decode(out, ["-map", "0:a", "-f", PCM_FMT[bits], "-c:a", "pcm_" + PCM_FMT[bits]])
        check(not err.strip(), "%s: ffmpeg audio: %s" % (name, err.strip()))
        want = env.reference("audio", arate, ch, bits, 0, aframes, os.path.join(env.tmp, name + ".aref"))
        block = ch * bits // 8
        check(len(got) == expected * block, "%s: %d sample frames decoded, %d expected" %
              (name, len(got) // block, expected))
        check(got == want, "%s: decoded audio differs from the source: %s" % (name, first_difference(got, want, block)))
    os.remove(out)


def file_sources(env):
    """A YUV4MPEG2 file (both chroma layouts), a raw BGRA file and a WAV file
    as avihost's sources: what ffmpeg reads from the export equals what it
    reads from the source file."""
    print("case file sources")
    w, h, n = 48, 32, 12
    for chroma, layout in (("yuv420p", "yv12"), ("yuv422p", "yuy2")):
        y4m = os.path.join(env.tmp, "src-%s.y4m" % chroma)
        subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i",
                        "testsrc2=size=%dx%d:rate=25" % (w, h), "-frames:v", str(n), "-pix_fmt", chroma, y4m],
                       check=True)
        out = os.path.join(env.tmp, "y4m-%s.avi" % layout)
        r, (frames, _), result = env.export(["--y4m", winpath(y4m), "--no-audio"], out)
        if not check(result == 0, "y4m %s: result %s\n%s%s" % (chroma, result, r.stdout, r.stderr)):
            continue
        check(frames == n, "y4m %s: %s frames delivered" % (chroma, frames))
        fmt = PIX_FMT[layout]
        got, _ = decode(out, ["-f", "rawvideo", "-pix_fmt", fmt])
        want, _ = decode(y4m, ["-f", "rawvideo", "-pix_fmt", fmt])
        check(len(want) > 0 and got == want, "y4m %s: decoded export differs from the source file (%s)" %
              (chroma, first_difference(got, want, 1)))

    bgra = os.path.join(env.tmp, "src.bgra")
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "testsrc2=size=%dx%d:rate=25" % (w, h),
                    "-frames:v", str(n), "-f", "rawvideo", "-pix_fmt", "bgra", bgra], check=True)
    wav = os.path.join(env.tmp, "src.wav")
    subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-y", "-f", "lavfi", "-i", "sine=frequency=330:sample_rate=44100",
                    "-t", "0.48", "-ac", "2", "-c:a", "pcm_s16le", wav], check=True)
    out = os.path.join(env.tmp, "bgra.avi")
    r, (frames, aframes), result = env.export(["--bgra", winpath(bgra), "--size", "%dx%d" % (w, h), "--rate", "25",
                                               "--wav", winpath(wav)], out)
    if check(result == 0, "bgra+wav: result %s\n%s%s" % (result, r.stdout, r.stderr)):
        check(frames == n, "bgra: %s frames delivered" % frames)
        got, _ = decode(out, ["-map", "0:v", "-f", "rawvideo", "-pix_fmt", "bgr24"])
        want = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-f", "rawvideo", "-pix_fmt", "bgra",
                               "-s", "%dx%d" % (w, h), "-i", bgra, "-f", "rawvideo", "-pix_fmt", "bgr24", "-"],
                              capture_output=True).stdout
        check(len(want) > 0 and got == want, "bgra: decoded export differs from the source (%s)" %
              first_difference(got, want, 1))
        got, _ = decode(out, ["-map", "0:a", "-f", "s16le", "-c:a", "pcm_s16le"])
        src, _ = decode(wav, ["-f", "s16le", "-c:a", "pcm_s16le"])
        # 12 frames at 25 fps are 0.48 s: the whole WAV file.
        check(aframes == 21168 and got == src, "wav: %s sample frames delivered, decoded audio %s the source" %
              (aframes, "equals" if got == src else "differs from"))


def mediainfo_reads(env):
    print("case mediainfo")
    out = os.path.join(env.tmp, "mediainfo.avi")
    _, _, result = env.export(["--layout", "yuy2", "--size", "64x48", "--frames", "45"], out)
    if not check(result == 0, "mediainfo case: export failed"):
        return
    r = subprocess.run(["mediainfo", "--Inform=Video;%FrameCount% %Width% %Height%", out], capture_output=True, text=True)
    check(r.stdout.split() == ["45", "64", "48"], "mediainfo reads %r" % r.stdout.strip())
    r = subprocess.run(["mediainfo", "--Inform=Audio;%SamplingRate% %Channel(s)% %BitDepth%", out],
                       capture_output=True, text=True)
    check(r.stdout.split() == ["48000", "2", "16"], "mediainfo audio %r" % r.stdout.strip())


def compressed_audio(env):
    """Wine's IMA ADPCM codec chosen with avihost choose, the settings blob
    kept in a file and handed back with export --state: ffmpeg decodes every
    sample frame delivered (the last block completed with silence) and the
    sound is the tone's."""
    print("case ima-adpcm through --state")
    xvfb = shutil.which("xvfb-run")
    if not xvfb:
        skip("choosing a format runs the options dialog, which needs xvfb-run")
        return
    listing = subprocess.run([os.path.join(env.build, "tests", "wine-run-display"), env.avihost, "audio"],
                             capture_output=True, text=True).stdout
    row = re.search(r"(\d+):(\d+)\s+IMA ADPCM - 44100 Hz.*Stereo\s+\[\d+ 2 44100\]", listing)
    if not check(row is not None, "ima: no IMA ADPCM row at 44,100 Hz stereo in the listing:\n" + listing):
        return
    blob = os.path.join(env.tmp, "ima.blob")
    # Choosing runs the options dialog, so it needs a display and runs in the
    # window tests' own prefix (Wine's desktop keeps the display of the
    # process that began its session). xvfb-run -a started by tests side by
    # side can pick the same display, so this one starts its search at a
    # number of its own.
    chooser = [xvfb, "-a", "-n", str(200 + os.getpid() % 700), os.path.join(env.build, "tests", "wine-run-display")]
    r = subprocess.run(chooser + [env.avihost, "choose", "--audio", "%s:%s" % row.groups(), "--state", winpath(blob)],
                       capture_output=True, text=True)
    if not check(r.returncode == 0 and os.path.exists(blob), "ima: no settings blob: %s %s" % (r.stdout, r.stderr)):
        return
    # The export runs in another session, without a display, as a later run
    # of a host would: the driver identifier in the blob is that of the
    # chooser's process, and the plug-in has to find the driver again.
    out = os.path.join(env.tmp, "ima.avi")
    r = subprocess.run([env.wine, env.avihost, "export", "--state", winpath(blob), "--layout", "yuy2",
                        "--size", "32x16", "--frames", "61", "--audio-rate", "44100", winpath(out)],
                       capture_output=True, text=True)
    m = re.search(r"delivered:\s+(\d+) frames, (\d+) audio sample frames", r.stdout)
    res = re.search(r"result (\d+):", r.stdout)
    result = int(res.group(1)) if res else None
    aframes = int(m.group(2)) if m else 0
    if not check(result == 0, "ima: result %s\n%s%s" % (result, r.stdout, r.stderr)):
        return
    check("IMA ADPCM" in r.stdout, "ima: avihost does not show the chosen format: %s" % r.stdout)
    streams, err = ffprobe_counts(out)
    sound = [x for x in streams if x.get("codec_type") == "audio"]
    check(len(sound) == 1 and sound[0].get("codec_tag_string") == "[17][0][0][0]",
          "ima: the audio stream is not IMA ADPCM: %s" % sound)
    got, err = decode(out, ["-map", "0:a", "-f", "s16le", "-c:a", "pcm_s16le"])
    check(not err.strip(), "ima: ffmpeg audio: %s" % err.strip())
    decoded = len(got) // 4
    block = 2041  # sample frames per 2,048-byte stereo block at 44.1 kHz
    check(aframes <= decoded < aframes + block and decoded % block == 0,
          "ima: %d sample frames decoded for %d delivered" % (decoded, aframes))
    want = array.array("h", env.reference("audio", 44100, 2, 16, 0, aframes, os.path.join(env.tmp, "ima.aref")))
    have = array.array("h", got[:aframes * 4])
    signal = sum(v * v for v in want)
    noise = sum((a - b) * (a - b) for a, b in zip(want, have))
    snr = 10 * math.log10(signal / noise) if noise else 99
    print("  %d sample frames delivered, %d decoded, %.1f dB signal to error" % (aframes, decoded, snr))
    check(snr > 20, "ima: the decoded tone is %.1f dB above its error; the audio is not the source's" % snr)


def progress_on_a_terminal(env):
    print("case progress line")
    if not shutil.which("script"):
        skip("no script(1) to give avihost a terminal")
        return
    out = os.path.join(env.tmp, "tty.avi")
    cmd = " ".join([env.wine, env.avihost, "export", "--layout", "yuy2", "--size", "64x48", "--frames", "60",
                    "--no-audio", winpath(out).replace("\\", "\\\\")])
    r = subprocess.run(["script", "-qfec", cmd, "/dev/null"], capture_output=True, text=True, errors="replace")
    # Wine's console draws on a terminal with cursor movements: undo them.
    text = re.sub(r"\x1b\[(\d*)C", lambda m: " " * int(m.group(1) or 1), r.stdout)
    text = re.sub(r"\x1b\[[0-9;?]*[A-Za-z]|\x1b\][^\x07]*\x07", "", text)
    check(re.search(r"60 frames, [0-9.]+ MB written, [0-9.]+ fps", text) is not None,
          "no progress line on a terminal: %r" % text[-400:])
    check("result 0:" in text, "tty: the export failed")
    r = subprocess.run([env.wine, env.avihost, "export", "--layout", "yuy2", "--size", "64x48", "--frames", "5",
                        "--no-audio", winpath(out)], capture_output=True, text=True)
    check("fps" not in r.stdout, "a progress line went to a pipe")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--dump", required=True)
    a = ap.parse_args()
    for tool in ("ffprobe", "ffmpeg", "mediainfo"):
        if not shutil.which(tool):
            print("missing " + tool)
            return 1
    with tempfile.TemporaryDirectory(dir=a.build, prefix="readers-") as tmp:
        env = Env(a.build, a.dump, tmp)
        stereo = (48000, 2, 16)
        for layout in ("rgb", "yv12", "yuy2"):
            case(env, layout + "-audio", layout, 64, 48, 31, audio=stereo)
            case(env, layout + "-silent", layout, 64, 48, 17)
            case(env, layout + "-w10", layout, 10, 6, 23, audio=stereo)
        case(env, "pal-8bit-mono", "yuy2", 32, 16, 25, rate="25/1", audio=(22050, 1, 8))
        case(env, "24bit", "rgb", 30, 20, 20, rate="24000/1001", audio=(44100, 2, 24))
        case(env, "32bit-6ch", "yv12", 16, 16, 10, rate="30/1", audio=(48000, 6, 32))
        case(env, "odd-rows", "rgb", 13, 7, 5, rate="30/1", audio=(8000, 1, 16))
        file_sources(env)
        mediainfo_reads(env)
        compressed_audio(env)
        progress_on_a_terminal(env)
    if skipped:
        status = finish("the cases that ran passed; %d skipped" % len(skipped))
        return SKIP if status == 0 else status
    return finish()


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The whole host path of a choice, with avihost in separate processes as a
host application runs across sessions: list, choose the PNG codec and an IMA
ADPCM format, configure the codec, keep the settings blob in a file; then, in
a new process, restore the blob and export. ffmpeg must decode every frame
exactly and the audio close to the source tone.

Every avihost run is under Xvfb: the plug-in applies a choice through its
options dialog, whose window needs a display."""
import argparse
import math
import os
import re
import struct
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish, winpath  # noqa: E402

NO_CONFIGURATION = "COptionsDlg::OnDblclkVideolist()  - Codec has no configuration \n"
# xvfb-run with someone who presses Enter in MPNG's settings dialog.
ANSWERING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common", "xvfb-run-answering")
FRAMES, WIDTH, HEIGHT, RATE = 30, 160, 120, 44100


class Host:
    def __init__(self, build, runner, xvfb):
        self.avihost = os.path.join(build, "bin", "avihost.exe")
        self.runner, self.xvfb = runner, xvfb

    def run(self, *args):
        # A configuration opens MPNG's dialog, which waits for its OK.
        xvfb = ANSWERING if "configure" in args or "--configure" in args else self.xvfb
        r = subprocess.run([xvfb, "-a", self.runner, self.avihost] + list(args),
                           capture_output=True, text=True)
        return r

    def run_tool(self, exe, *args):
        return subprocess.run([self.runner, exe] + list(args), capture_output=True, text=True)


def parse_listings(out):
    """Rows of avihost's printed listings: video rows by name, audio rows as
    (driver, format, label, triple)."""
    video, audio, section = {}, [], None
    for line in out.splitlines():
        if line.startswith("video codecs"):
            section = "video"
        elif line.startswith("audio formats"):
            section = "audio"
        m = re.match(r"^  [ *] +(\d+)  (.*)$", line)
        if m and section == "video":
            video[m.group(2)] = int(m.group(1))
        m = re.match(r"^      [ *] (\d+):(\d+) +(.*?)  \[(.*)\]$", line)
        if m and section == "audio":
            audio.append((int(m.group(1)), int(m.group(2)), m.group(3), m.group(4)))
    return video, audio


def read_blob(path):
    with open(path, "rb") as f:
        b = f.read()
    tag, size, fcc, driver, n = struct.unpack_from("<IIIII", b, 0)
    fmt = b[20:20 + n]
    (m,) = struct.unpack_from("<I", b, 20 + n)
    at, codecs = 24 + n, []
    for _ in range(m):
        cfcc, s = struct.unpack_from("<II", b, at)
        states = [b[at + 8 + k * s:at + 8 + (k + 1) * s] for k in range(3)]
        codecs.append((cfcc, s, states))
        at += 8 + 3 * s
    return dict(raw=b, tag=tag, size=size, fcc=fcc, driver=driver, format=fmt, codecs=codecs, end=at)


def fourcc(text):
    return struct.unpack("<I", text.encode())[0]


def ffprobe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_type,codec_name,codec_tag_string,nb_read_frames,sample_rate,channels",
                        "-of", "compact=p=0:nk=0", path], capture_output=True, text=True)
    streams = [dict(kv.split("=", 1) for kv in line.split("|") if "=" in kv) for line in r.stdout.splitlines()]
    return streams, r.stderr.strip()


def decode(path, args):
    r = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path] + args + ["-"], capture_output=True)
    return r.stdout, r.stderr.decode(errors="replace").strip()


def snr_db(want, got):
    n = len(want) // 2
    a = struct.unpack("<%dh" % n, want)
    b = struct.unpack("<%dh" % n, got[:2 * n])
    signal = sum(x * x for x in a)
    noise = sum((x - y) ** 2 for x, y in zip(a, b))
    return float("inf") if noise == 0 else 10 * math.log10(signal / noise)


def export_checks(host, name, out, dump, tmp, stdout, ima_block):
    """The export in `stdout` wrote `out`: MPNG video and IMA ADPCM audio."""
    res = re.search(r"result (\d+):", stdout)
    if not check(res and res.group(1) == "0", "%s: export result: %s" % (name, stdout)):
        return
    m = re.search(r"delivered:\s+(\d+) frames, (\d+) audio sample frames", stdout)
    frames, samples = int(m.group(1)), int(m.group(2))
    check(frames == FRAMES, "%s: %d frames delivered" % (name, frames))
    check("video:        PNG lossless video codec" in stdout, "%s: the export did not run with MPNG" % name)
    check("audio:        Microsoft IMA ADPCM CODEC" in stdout, "%s: the export did not run with IMA ADPCM" % name)

    streams, err = ffprobe(out)
    check(not err, "%s: ffprobe complains: %s" % (name, err))
    video = [s for s in streams if s.get("codec_type") == "video"]
    sound = [s for s in streams if s.get("codec_type") == "audio"]
    if check(len(video) == 1, "%s: %d video streams" % (name, len(video))):
        check(video[0].get("codec_name") == "png" and video[0].get("codec_tag_string") == "MPNG",
              "%s: video stream %s" % (name, video[0]))
        check(video[0].get("nb_read_frames") == str(FRAMES), "%s: %s frames read" % (name, video[0]))
    if check(len(sound) == 1, "%s: %d audio streams" % (name, len(sound))):
        check(sound[0].get("codec_name") == "adpcm_ima_wav" and sound[0].get("sample_rate") == str(RATE)
              and sound[0].get("channels") == "2", "%s: audio stream %s" % (name, sound[0]))

    got, err = decode(out, ["-map", "0:v", "-f", "rawvideo", "-pix_fmt", "bgr24"])
    check(not err, "%s: ffmpeg video: %s" % (name, err))
    ref = os.path.join(tmp, name + ".vref")
    host.run_tool(dump, "video", "rgb", str(WIDTH), str(HEIGHT), "0", str(FRAMES), winpath(ref))
    with open(ref, "rb") as f:
        want = f.read()
    check(len(want) == FRAMES * WIDTH * HEIGHT * 3 and got == want,
          "%s: decoded video is not the source (%d bytes, %d expected)" % (name, len(got), len(want)))

    got, err = decode(out, ["-map", "0:a", "-f", "s16le", "-c:a", "pcm_s16le"])
    check(not err, "%s: ffmpeg audio: %s" % (name, err))
    ref = os.path.join(tmp, name + ".aref")
    host.run_tool(dump, "audio", str(RATE), "2", "16", "0", str(samples), winpath(ref))
    with open(ref, "rb") as f:
        want = f.read()
    decoded = len(got) // 4
    # IMA ADPCM codes whole blocks: the last one is completed with silence.
    check(samples <= decoded < samples + ima_block,
          "%s: %d sample frames decoded for %d delivered (blocks of %d)" % (name, decoded, samples, ima_block))
    snr = snr_db(want, got)
    print("  %s: %d frames, %d sample frames, audio SNR %.1f dB" % (name, FRAMES, samples, snr))
    check(snr > 30, "%s: decoded audio is %.1f dB from the source tone; 4-bit ADPCM keeps more than 30" % (name, snr))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--runner", required=True)
    ap.add_argument("--xvfb", required=True)
    ap.add_argument("--dump", required=True)
    a = ap.parse_args()
    host = Host(a.build, a.runner, a.xvfb)

    with tempfile.TemporaryDirectory(dir=a.build, prefix="ui-host-") as tmp:
        state = os.path.join(tmp, "settings.bin")

        print("listing")
        r = host.run("info")
        if not check(r.returncode == 0, "info failed: %s%s" % (r.stdout, r.stderr)):
            return 1
        video_rows, audio_rows = parse_listings(r.stdout)
        check("MPNG" in video_rows, "MPNG is not listed: %s" % r.stdout)
        ima = [(d, f) for d, f, label, triple in audio_rows
               if label.startswith("IMA ADPCM") and triple.endswith(" 2 %d" % RATE)]
        if not check(ima, "no IMA ADPCM stereo format at %d Hz is listed: %s" % (RATE, r.stdout)):
            return 1
        audio_choice = "%d:%d" % ima[0]

        print("choose and configure (first session)")
        r = host.run("configure", "--codec", "MPNG", "--audio", audio_choice, "--state", winpath(state))
        check(r.returncode == 0, "configure failed: %s%s" % (r.stdout, r.stderr))
        check(NO_CONFIGURATION not in r.stdout,
              "MPNG has a configuration dialog, and the plug-in must not say otherwise: %s" % r.stdout)
        check(re.search(r"chosen video: row \d+, MPNG", r.stdout), "MPNG not chosen: %s" % r.stdout)
        if not check(os.path.exists(state), "no settings blob was written"):
            return 1
        blob = read_blob(state)
        check(blob["tag"] == 0x00106600 and blob["size"] == len(blob["raw"]) == blob["end"],
              "blob header: tag %#x, size %d of %d bytes" % (blob["tag"], blob["size"], len(blob["raw"])))
        check(blob["fcc"] == fourcc("MPNG"), "blob video FourCC %#x" % blob["fcc"])
        fmt = blob["format"]
        tag, channels, rate = struct.unpack_from("<HHI", fmt, 0) if len(fmt) >= 8 else (0, 0, 0)
        check(len(fmt) == 20 and (tag, channels, rate) == (0x11, 2, RATE),
              "blob audio format: %d bytes, tag %#x, %d channels, %d Hz" % (len(fmt), tag, channels, rate))
        ima_block = struct.unpack_from("<H", fmt, 18)[0] if len(fmt) >= 20 else 1
        mpng = [c for c in blob["codecs"] if c[0] == fourcc("MPNG")]
        if check(len(mpng) == 1, "blob codec records %s" % blob["codecs"]):
            _, size, states = mpng[0]
            check(size == 16 and states[0][:5] == b"MPNG\x02" and states[0] == states[1] == states[2],
                  "MPNG's states, read back after the configuration: %s" % states)

        print("export in a new session from the kept blob")
        out = os.path.join(tmp, "restored.avi")
        r = host.run("export", "--state", winpath(state), "--frames", str(FRAMES), "--size",
                     "%dx%d" % (WIDTH, HEIGHT), "--audio-rate", str(RATE), winpath(out))
        export_checks(host, "restored", out, a.dump, tmp, r.stdout, ima_block)

        print("choose, configure and export in one session")
        state2 = os.path.join(tmp, "settings2.bin")
        out2 = os.path.join(tmp, "one-session.avi")
        r = host.run("export", "--codec", "MPNG", "--audio", audio_choice, "--configure", "--state",
                     winpath(state2), "--frames", str(FRAMES), "--size", "%dx%d" % (WIDTH, HEIGHT),
                     "--audio-rate", str(RATE), winpath(out2))
        export_checks(host, "one-session", out2, a.dump, tmp, r.stdout, ima_block)
        if check(os.path.exists(state2), "export with a choice wrote no settings blob"):
            check(read_blob(state2)["raw"] == blob["raw"], "the same choice gave another settings blob")

        print("uncompressed choice kept in the blob")
        r = host.run("choose", "--codec", "uncompressed", "--audio", "pcm", "--state", winpath(state))
        check(r.returncode == 0, "choose uncompressed failed: %s%s" % (r.stdout, r.stderr))
        blob = read_blob(state)
        check(blob["fcc"] == 0 and len(blob["format"]) == 0, "uncompressed blob: FourCC %#x, %d format bytes" %
              (blob["fcc"], len(blob["format"])))
        check([c[0] for c in blob["codecs"]] == [fourcc("MPNG")] and blob["codecs"][0][1] == 16,
              "MPNG keeps its states in the blob: %s" % blob["codecs"])
        out3 = os.path.join(tmp, "uncompressed.avi")
        r = host.run("export", "--state", winpath(state), "--frames", "5", "--size", "32x16", "--audio-rate",
                     str(RATE), winpath(out3))
        check("result 0:" in r.stdout, "uncompressed export: %s" % r.stdout)
        streams, err = ffprobe(out3)
        kinds = sorted((s.get("codec_type"), s.get("codec_name")) for s in streams)
        check(kinds == [("audio", "pcm_s16le"), ("video", "rawvideo")], "uncompressed streams %s %s" % (kinds, err))

    return finish()


if __name__ == "__main__":
    sys.exit(main())

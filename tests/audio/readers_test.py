#!/usr/bin/env python3
"""Exports with Wine's real ACM codecs and has independent readers decode the
files: ffmpeg must give back as many sample frames as the host delivered (an
IMA ADPCM file one partial block of silence more), A-law and mu-law exactly
the companded source, IMA ADPCM the source within a stated signal-to-noise
ratio; ffprobe and mediainfo must recognise the audio stream."""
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

# IMA ADPCM keeps 4 bits per sample; on the host's two-tone test signal Wine's
# encoder with ffmpeg's decoder reaches about 40 dB (measured), so 30 dB
# leaves room without letting a broken stream pass.
IMA_MIN_SNR_DB = 30.0
FRAMES = 300  # ten seconds of video at 30000/1001, 441,441 sample frames


def samples(data):
    return struct.unpack("<%dh" % (len(data) // 2), data[: len(data) // 2 * 2])


def snr_db(reference, decoded):
    signal = sum(float(x) * x for x in reference)
    noise = sum((float(a) - b) ** 2 for a, b in zip(reference, decoded))
    return float("inf") if noise == 0 else 10 * math.log10(signal / noise)


def export(env, codec, tmp):
    avi, pcm, exp = (os.path.join(tmp, codec + s) for s in (".avi", ".pcm", ".exp"))
    r = subprocess.run([env.wine, env.tool, codec, str(FRAMES), winpath(avi), winpath(pcm), winpath(exp)],
                       capture_output=True, text=True)
    if r.returncode == 2:
        return None
    if not check(r.returncode == 0, "%s: the export tool failed: %s" % (codec, r.stderr.strip())):
        return None
    out = r.stdout
    info = {
        "result": int(re.search(r"^result (-?\d+)", out, re.M).group(1)),
        "delivered": int(re.search(r"^delivered (\d+)", out, re.M).group(1)),
        "padded": int(re.search(r"^padded (\d+)", out, re.M).group(1)),
        "problems": re.findall(r"^problem (.*)$", out, re.M),
        "avi": avi,
        "pcm": open(pcm, "rb").read(),
        "expected": open(exp, "rb").read() if os.path.exists(exp) else None,
    }
    return info


def probe(path):
    r = subprocess.run(
        ["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "stream=codec_name,sample_rate,channels",
         "-of", "default=nw=1", path], capture_output=True, text=True)
    return dict(line.split("=", 1) for line in r.stdout.split() if "=" in line), r.stderr


def decode(path):
    r = subprocess.run(["ffmpeg", "-v", "error", "-nostdin", "-i", path, "-map", "0:a", "-f", "s16le",
                        "-acodec", "pcm_s16le", "-"], capture_output=True)
    return r.stdout, r.stderr.decode(errors="replace")


def mediainfo(path):
    r = subprocess.run(["mediainfo", "--Inform=Audio;%Format%|%SamplingRate%|%Channel(s)%", path],
                       capture_output=True, text=True)
    return r.stdout.strip()


def case(env, tmp, codec, ffmpeg_codec):
    print("case %s" % codec)
    info = export(env, codec, tmp)
    if info is None:
        if codec == "msadpcm":
            print("  note: Wine's Microsoft ADPCM driver accepts none of its formats from 16-bit stereo PCM;"
                  " nothing to export")
        else:
            check(False, "%s: no format offered" % codec)
        return
    check(info["result"] == 0, "%s: the export ended with %d" % (codec, info["result"]))
    for p in info["problems"]:
        check(False, "%s: structure: %s" % (codec, p))
    delivered = info["delivered"]
    check(delivered > 0, "%s: the host delivered audio" % codec)

    streams, err = probe(info["avi"])
    check(streams.get("codec_name") == ffmpeg_codec,
          "%s: ffprobe sees %s, not %s (%s)" % (codec, streams.get("codec_name"), ffmpeg_codec, err.strip()))
    check(streams.get("sample_rate") == "44100" and streams.get("channels") == "2",
          "%s: ffprobe sees %s Hz, %s channels" % (codec, streams.get("sample_rate"), streams.get("channels")))
    mi = mediainfo(info["avi"]).split("|")
    check(len(mi) == 3 and mi[0] != "" and mi[1] == "44100" and mi[2] == "2",
          "%s: mediainfo reads %s" % (codec, "|".join(mi)))

    data, err = decode(info["avi"])
    check(err == "", "%s: ffmpeg reports: %s" % (codec, err.strip()))
    decoded_frames = len(data) // 4
    source = info["pcm"]
    if codec == "ima":
        check(decoded_frames == delivered + info["padded"],
              "%s: %d frames decoded, %d delivered + %d of padding" % (codec, decoded_frames, delivered,
                                                                      info["padded"]))
        ref = samples(source)
        got = samples(data[: len(source)])
        snr = snr_db(ref, got)
        print("  IMA ADPCM: SNR %.1f dB over %d delivered frames, %d frames of padding" % (snr, delivered,
                                                                                        info["padded"]))
        check(snr >= IMA_MIN_SNR_DB, "%s: SNR %.1f dB below %.1f dB" % (codec, snr, IMA_MIN_SNR_DB))
        # The codec's step size needs some samples to fall after the signal
        # stops; past the first 64 frames the silence must decode as such.
        tail = samples(data[len(source) + 64 * 4:])
        peak = max((abs(x) for x in tail), default=0)
        print("  padding decodes to a peak of %d after its first 64 frames" % peak)
        check(peak < 64, "%s: the padding is not silence (peak %d)" % (codec, peak))
    else:
        check(decoded_frames == delivered, "%s: %d frames decoded, %d delivered" % (codec, decoded_frames, delivered))
        check(data == info["expected"], "%s: the decoded audio is not the G.711-companded source" % codec)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--build", required=True)
    ap.add_argument("--tool", required=True)
    args = ap.parse_args()

    class Env:
        wine = os.path.join(args.build, "tests", "wine-run")
        tool = args.tool

    with tempfile.TemporaryDirectory(prefix="audio-readers-") as tmp:
        case(Env, tmp, "ima", "adpcm_ima_wav")
        case(Env, tmp, "alaw", "pcm_alaw")
        case(Env, tmp, "ulaw", "pcm_mulaw")
        case(Env, tmp, "msadpcm", "adpcm_ms")
    return finish("all readers agree")


if __name__ == "__main__":
    sys.exit(main())

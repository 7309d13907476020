#!/usr/bin/env python3
"""Ctrl-C during an export: a real SIGINT to the avihost process under Wine,
with standard input not a terminal. The video ends at the next frame, the
plug-in finishes the file, avihost prints what was written and exits 130; ffprobe
then reads every frame reported, and the header's frame count says the same."""
import argparse
import os
import re
import signal
import subprocess
import sys
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402


def probe(path):
    """Per stream: type, the header's frame count and the frames read."""
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_type,nb_frames,nb_read_frames,duration", "-of", "compact=p=0", path],
                       capture_output=True, text=True)
    streams = [dict(kv.split("=", 1) for kv in line.split("|")) for line in r.stdout.splitlines()]
    return {s["codec_type"]: s for s in streams}, r.stderr.strip()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True)
    p.add_argument("--avihost", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    out = os.path.join(a.work, "interrupted.avi")
    if os.path.exists(out):
        os.remove(out)

    proc = subprocess.Popen([a.runner, a.avihost, "export", "--frames", "1000000", "--size", "160x120", out],
                            stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Once the file has grown past its header, the runner has become the
    # Windows process (it execs Wine), and frames are flowing.
    deadline = time.time() + 120
    while time.time() < deadline and proc.poll() is None:
        if os.path.exists(out) and os.path.getsize(out) > 4 << 20:
            break
        time.sleep(0.05)
    check(proc.poll() is None, "the export ended before it could be interrupted")
    proc.send_signal(signal.SIGINT)
    try:
        stdout, stderr = proc.communicate(timeout=120)
    except subprocess.TimeoutExpired:
        proc.kill()
        stdout, stderr = proc.communicate()
        check(False, "avihost did not end within two minutes of Ctrl-C")
    stdout = stdout.decode(errors="replace").replace("\r", "")
    stderr = stderr.decode(errors="replace").replace("\r", "")
    shown = "--- stdout\n%s--- stderr\n%s" % (stdout, stderr)

    check(proc.returncode == 130, "exit %s after Ctrl-C, not 130\n%s" % (proc.returncode, shown))
    stopped = re.search(r"^stopped: +by Ctrl-C after (\d+) frames; the plug-in finished the file$", stdout, re.M)
    reported = re.search(r"^reported: +(\d+) frames", stdout, re.M)
    delivered = re.search(r"^delivered: +(\d+) frames, (\d+) audio sample frames", stdout, re.M)
    check(re.search(r"^result 0: ", stdout, re.M), "the plug-in did not finish the file\n" + shown)
    check(re.search(r"^file: +\d+ bytes in ", stdout, re.M), "avihost does not say what was written\n" + shown)
    if not check(stopped and reported and delivered, "avihost does not report the stop\n" + shown):
        return finish()
    frames = int(reported.group(1))
    check(frames > 0 and int(stopped.group(1)) == frames == int(delivered.group(1)),
          "frames stopped after, delivered and reported disagree\n" + shown)
    check(frames < 1000000, "the export was not stopped\n" + shown)

    streams, err = probe(out)
    check(not err, "ffprobe complains: " + err)
    video, audio = streams.get("video", {}), streams.get("audio", {})
    check(video.get("nb_read_frames") == str(frames) and video.get("nb_frames") == str(frames),
          "ffprobe reads %s frames (header %s), avihost reported %d" %
          (video.get("nb_read_frames"), video.get("nb_frames"), frames))
    # The audio reaches the last frame (the plug-in asks for it in steps of
    # the rate's scale), and every sample frame delivered decodes.
    samples = int(delivered.group(2))
    per_frame = 1001 * 48000 / 30000
    check((frames - 1) * per_frame <= samples <= (frames + 1) * per_frame,
          "%d sample frames delivered for %d frames" % (samples, frames))
    check(audio.get("codec_type") == "audio", "no audio stream: %s" % streams)
    pcm = subprocess.run(["ffmpeg", "-v", "error", "-i", out, "-map", "0:a", "-f", "s16le", "-"],
                         capture_output=True)
    check(len(pcm.stdout) == 4 * samples and not pcm.stderr,
          "ffmpeg decodes %d sample frames of the %d delivered: %s" % (len(pcm.stdout) // 4, samples,
                                                                       pcm.stderr.decode(errors="replace")))
    print("stopped after %d frames, %d sample frames" % (frames, samples))
    os.remove(out)
    return finish("Ctrl-C leaves a complete file")


if __name__ == "__main__":
    sys.exit(main())

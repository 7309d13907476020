#!/usr/bin/env python3
"""What avihost makes of command lines a user of ffmpeg types, one table of
cases, each a real avihost run under Wine:

- audio comes from a WAV file, or as the tone beside the built-in pattern or
  wherever it is asked for (--tone, --audio-rate, --channels, --bits); a video
  file without an audio source gives a file without audio;
- ffmpeg's options (-i, -an, -c:v, -f, -v, ...) and the "--name=value" form
  are refused as usage errors, each in one line that names the avihost option
  that does the same;
- every command line that cannot be used exits 2, whatever stage finds it;
- an output not named .avi is written all the same, as an AVI file, with a
  warning that says so.

A case gives the exit status, patterns for the lines on standard output and
for the "avihost:" lines on standard error (all of them, in order), and what
ffprobe reads from the file that results (None: there must be none)."""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402  (every run is looked at for a crash)
from media_files import avi_problem, wav  # noqa: E402

W, H, FRAMES = 64, 48, 5
USAGE = r"^usage: avihost "

# (name, arguments after "avihost -y", exit status, stdout patterns, the
# "avihost:" lines of standard error, the output, the streams ffprobe reads
# from it as {type: count of packets} or None for no file)
CASES = [
    # No invented audio.
    ("a Y4M file alone", ["export", "--y4m", "clip.y4m", "a.avi"], 0, [r"^audio: +none$", r"^result 0: "], [],
     "a.avi", {"video": FRAMES}),
    ("a BGRA file alone", ["export", "--bgra", "clip.bgra", "--size", "%dx%d" % (W, H), "b.avi"], 0,
     [r"^audio: +none$"], [], "b.avi", {"video": FRAMES}),
    ("a Y4M file with a WAV file", ["export", "--y4m", "clip.y4m", "--wav", "clip.wav", "c.avi"], 0,
     [r"^audio: +Uncompressed, 44100 Hz, stereo, 16 bits$"], [], "c.avi", {"video": FRAMES, "audio": None}),
    ("a Y4M file with the tone asked for", ["export", "--y4m", "clip.y4m", "--tone", "d.avi"], 0,
     [r"^audio: +Uncompressed, 48000 Hz, stereo, 16 bits$"], [], "d.avi", {"video": FRAMES, "audio": None}),
    ("a Y4M file with the tone's rate", ["export", "--y4m", "clip.y4m", "--audio-rate", "44100", "e.avi"], 0,
     [r"^audio: +Uncompressed, 44100 Hz, stereo, 16 bits$"], [], "e.avi", {"video": FRAMES, "audio": None}),
    ("the pattern keeps its tone", ["export", "--frames", str(FRAMES), "--size", "%dx%d" % (W, H), "f.avi"], 0,
     [r"^audio: +Uncompressed, 48000 Hz, stereo, 16 bits$"], [], "f.avi", {"video": FRAMES, "audio": None}),
    ("an audio format for a Y4M file alone", ["export", "--y4m", "clip.y4m", "--audio", "pcm", "a2.avi"], 0,
     [r"^audio: +none$", r"^result 0: "],
     [r"^avihost: warning: --audio chooses an audio format, but the export has no audio: a video file brings none of "
      r"its own \(--wav FILE or --tone gives it some\)$"], "a2.avi", {"video": FRAMES}),
    ("the tone beside a WAV file", ["export", "--y4m", "clip.y4m", "--wav", "clip.wav", "--tone", "g.avi"], 2, [],
     [r"^avihost: --tone does not go with --wav: one names a WAV file, the other the tone: give one$"], "g.avi",
     None),
    # ffmpeg's habits.
    ("-i", ["export", "-i", "clip.y4m", "h.avi"], 2, [],
     [r"^avihost: unknown option -i \(as ffmpeg has it\): avihost export names each source by its kind: --y4m FILE "
      r"\(or -\), --bgra FILE --size WxH, --wav FILE$"], "h.avi", None),
    ("-an", ["export", "--y4m", "clip.y4m", "-an", "h.avi"], 2, [],
     [r"^avihost: unknown option -an \(as ffmpeg has it\): avihost export leaves the audio out with --no-audio$"],
     "h.avi", None),
    ("-c:v", ["export", "--y4m", "clip.y4m", "-c:v", "MPNG", "h.avi"], 2, [],
     [r"^avihost: unknown option -c:v \(as ffmpeg has it\): avihost export chooses the video codec with --codec "
      r"ROW\|NAME\|FOURCC"], "h.avi", None),
    ("-f", ["export", "--y4m", "clip.y4m", "-f", "avi", "h.avi"], 2, [],
     [r"^avihost: unknown option -f \(as ffmpeg has it\): avihost export always writes an AVI file, and reads each "
      r"source by the option that names it: --y4m, --bgra, --wav$"], "h.avi", None),
    ("-v", ["export", "-v", "error", "--y4m", "clip.y4m", "h.avi"], 2, [],
     [r"^avihost: unknown option -v \(as ffmpeg has it\): avihost has no log levels; avihost export --verbose "
      r"prints the plug-in's debugger output$"], "h.avi", None),
    ("-v before the command", ["-v", "error", "export", "--y4m", "clip.y4m", "h.avi"], 2, [],
     [r"^avihost: unknown option -v \(as ffmpeg has it\): avihost has no log levels"], "h.avi", None),
    ("--y4m=FILE", ["export", "--y4m=clip.y4m", "h.avi"], 2, [],
     [r"^avihost: unknown option --y4m=clip.y4m: avihost takes an option's value as the next argument: "
      r"--y4m clip.y4m$"], "h.avi", None),
    ("--no-audio=1", ["export", "--y4m", "clip.y4m", "--no-audio=1", "h.avi"], 2, [],
     [r"^avihost: unknown option --no-audio=1: --no-audio takes no value$"], "h.avi", None),
    ("configure --codec=MPNG", ["configure", "--codec=MPNG"], 2, [],
     [r"^avihost: unknown option --codec=MPNG: avihost takes an option's value as the next argument: --codec MPNG$"],
     None, None),
    # Usage errors exit 2 wherever they are found.
    ("--audio foo", ["export", "--y4m", "clip.y4m", "--audio", "foo", "i.avi"], 2, [],
     [r"^avihost: bad value for --audio: foo is not DRIVER:FORMAT \(rows as avihost audio numbers them\) or pcm$"],
     "i.avi", None),
    ("choose --audio 1", ["choose", "--audio", "1"], 2, [],
     [r"^avihost: bad value for --audio: 1 is not DRIVER:FORMAT"], None, None),
    ("configure --audio 1:x", ["configure", "--audio", "1:x"], 2, [],
     [r"^avihost: bad value for --audio: 1:x is not DRIVER:FORMAT"], None, None),
    ("configure --pass first without a codec", ["configure", "--pass", "first"], 2, [],
     [r"^avihost: configure --pass first needs a codec: give --codec, or --state with a settings blob that has one "
      r"chosen$"], None, None),
    ("--duration 1e9", ["export", "--duration", "1e9", "--size", "%dx%d" % (W, H), "j.avi"], 2, [],
     [r"^avihost: the export would have more than 2147483647 frames$"], "j.avi", None),
    # The name of the output.
    ("an output named .mp4", ["export", "--y4m", "clip.y4m", "k.mp4"], 0, [r"^output: +k\.mp4$", r"^result 0: "],
     [r"^avihost: warning: k\.mp4 does not end in \.avi, yet the file written is an AVI file whatever its name$"],
     "k.mp4", {"video": FRAMES}),
    ("an output named .AVI", ["export", "--y4m", "clip.y4m", "l.AVI"], 0, [r"^result 0: "], [], "l.AVI",
     {"video": FRAMES}),
]


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True)
    p.add_argument("--avihost", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    lavfi = "testsrc=size=%dx%d:rate=25" % (W, H)
    for pix_fmt, name, extra in (("yuv420p", "clip.y4m", []), ("bgra", "clip.bgra", ["-f", "rawvideo"])):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", lavfi, "-frames:v", str(FRAMES),
                        "-pix_fmt", pix_fmt] + extra + [os.path.join(a.work, name)], check=True)
    wav(os.path.join(a.work, "clip.wav"), 44100 * FRAMES // 25)

    for name, args, rc_want, out_patterns, err_patterns, output, want_streams in CASES:
        if output and os.path.exists(os.path.join(a.work, output)):
            os.remove(os.path.join(a.work, output))
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        r = subprocess.run([a.runner, a.avihost, "-y"] + args, cwd=a.work, capture_output=True, text=True, env=env,
                           timeout=120)
        shown = "%s: exit %d\n--- stdout\n%s--- stderr\n%s" % (name, r.returncode, r.stdout, r.stderr)
        check(r.returncode == rc_want, "%s: exit %d, not %d\n%s" % (name, r.returncode, rc_want, shown))
        for pattern in out_patterns:
            check(re.search(pattern, r.stdout, re.M), "%s: no /%s/ on standard output\n%s" % (name, pattern, shown))
        lines = [line for line in r.stderr.splitlines() if line.startswith("avihost:")]
        check(len(lines) == len(err_patterns) and all(re.search(p, line) for p, line in zip(err_patterns, lines)),
              "%s: the avihost lines on standard error are not %s\n%s" % (name, err_patterns, shown))
        if rc_want == 2:
            check(re.search(USAGE, r.stderr, re.M), "%s: no usage line after a usage error\n%s" % (name, shown))
        if not output:
            continue
        path = os.path.join(a.work, output)
        if want_streams is None:
            check(not os.path.exists(path), "%s: %s was written\n%s" % (name, output, shown))
            continue
        if not check(os.path.exists(path), "%s: no %s\n%s" % (name, output, shown)):
            continue
        got, problem = avi_problem(path, want_streams)
        check(problem is None, "%s: %s: %s\n%s" % (name, output, problem, shown))
        print("  %s: exit %d, %s" % (name, r.returncode, got))
    return finish("avihost answers ffmpeg's habits")


if __name__ == "__main__":
    sys.exit(main())

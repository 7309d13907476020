#!/usr/bin/env python3
"""Every command of the README as printed, run as a new user runs them: in a
fresh copy of the source tree, whose first command (the main job) builds a
fresh build tree and prefix. The commands are read from the README's code
blocks, not copied here. They run in their printed order, then once more in
the reverse order, so that each follows the others with and without a
display. scripts/test.sh is the one left out: it runs this test.

Each command must succeed and keep Wine's own messages out of its output;
some are checked further: the prefix a user runs holds no test driver, and
the exports are read back by ffprobe. A command for a desktop (one that opens
a codec's dialog, which waits for an answer) runs twice: without a display,
where it must say so and leave its settings file as it was, and then on a
virtual display with someone at it, who presses Enter in the dialog."""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402

# What Wine prints on its own, and what the tests' drivers show.
NOISE = re.compile(r"Read access denied|X connection to|[0-9a-f]{4}:err:|Application tried to create a window")
TEST_DRIVERS = re.compile(r"Test ACM Driver|TST[1-4]|Test codec|MPEG Layer-3")
NOT_RUN = {"scripts/test.sh": "it runs the whole suite, this test among it"}
# Commands for a desktop, by a part of them, and the settings file each may
# change.
DESKTOP = {"avihost.exe configure": "png.blob"}
ANSWERING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common", "xvfb-run-answering")


def readme_commands(path):
    """The lines of the README's code blocks (indented by four spaces after a
    blank line), in order."""
    commands, in_block, blank = [], False, True
    with open(path) as f:
        for line in f.read().splitlines():
            if line.startswith("    ") and (in_block or blank):
                commands.append(line[4:])
                in_block = True
            else:
                in_block = False
            blank = not line.strip()
    return commands


def fresh_tree(source, tree):
    """The source tree as a clone has it: no build trees, outputs or VCS."""
    if os.path.exists(tree):
        shutil.rmtree(tree)
    skip_top = re.compile(r"^(build.*|out|\.git)$")

    def ignore(directory, names):
        top = os.path.samefile(directory, source)
        return [n for n in names if n == "__pycache__" or (top and skip_top.match(n))]

    shutil.copytree(source, tree, ignore=ignore, symlinks=True)


def ffprobe_frames(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_type,codec_name,nb_read_frames", "-of", "compact=p=0", path],
                       capture_output=True, text=True)
    return [dict(kv.split("=", 1) for kv in line.split("|")) for line in r.stdout.splitlines()], r.stderr.strip()


def read_back(tree, name):
    """The video's codec and frames ffprobe reads, the audio's codecs, and
    what ffprobe complains of."""
    streams, err = ffprobe_frames(os.path.join(tree, name))
    video = [s for s in streams if s.get("codec_type") == "video"]
    audio = [s.get("codec_name") for s in streams if s.get("codec_type") == "audio"]
    return (video[0].get("codec_name"), int(video[0].get("nb_read_frames", -1))) if video else (None, None), audio, err


# Further checks, by a part of the command: (what, test of (tree, stdout)).
def no_test_drivers(tree, out):
    return not TEST_DRIVERS.search(out), "the user's prefix shows a test driver"


def exported(name, codec, frames, audio):
    """The file holds frames of codec and the audio streams the README says
    (a list of codec names; None where it says nothing of the audio)."""
    def test(tree, out):
        got, got_audio, err = read_back(tree, name)
        ok = got == (codec, frames) and (audio is None or got_audio == audio) and not err
        return ok, "%s: ffprobe reads %s with audio %s (%s), not %d %s frames with audio %s" % (
            name, got, got_audio, err, frames, codec, audio)
    return test


def mpng_usable(tree, out):
    return re.search(r"^\s+0\s+MPNG\s+MPNG\s+RGB\s", out, re.M) is not None, "MPNG is not a usable codec"


def configured(tree, out):
    """The dialog was answered: the choice is applied and the blob written."""
    ok = re.search(r"^chosen video: row 0, MPNG$", out, re.M) and \
        re.search(r"^settings blob: \d+ bytes written to png.blob$", out, re.M)
    return ok is not None and ok is not False, "configure did not apply MPNG and write png.blob"


CHECKS = [
    ("avihost.exe configure", configured),
    ("avihost.exe info", no_test_drivers),
    ("avihost.exe audio", no_test_drivers),
    ("avihost.exe codecs", mpng_usable),
    ("avihost.exe codecs", no_test_drivers),
    ("scripts/main-job.sh", exported("out/main-job.avi", "rawvideo", 300, ["pcm_s16le"])),
    ("--frames 90 ima.avi", exported("ima.avi", "rawvideo", 90, ["adpcm_ima_wav"])),
    ("--no-audio clip.avi", exported("clip.avi", "rawvideo", 50, [])),
    ("--frames 60 out.avi", exported("out.avi", "png", 60, None)),
    ("--no-audio pipe.avi", exported("pipe.avi", "rawvideo", 25, [])),
    ("--no-audio clip-png.avi", exported("clip-png.avi", "png", 50, [])),
]


def sh(tree, command, display=False):
    """The command as a shell runs it: without a display, or on a virtual one
    where someone answers the codec's dialog. Returns (exit, stdout, stderr)."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    timeout = 1500 if command.startswith("scripts/") else 300
    cmd = ([ANSWERING, "-a"] if display else []) + ["sh", "-c", command]
    r = subprocess.run(cmd, cwd=tree, env=env, capture_output=True, timeout=timeout)
    return r.returncode, r.stdout.decode(errors="replace"), r.stderr.decode(errors="replace")


def settings_file(tree, name):
    path = os.path.join(tree, name)
    if not os.path.exists(path):
        return None
    with open(path, "rb") as f:
        return f.read()


def without_a_display(tree, command, order, blob):
    """A desktop command without a display: one line that says so, exit 1,
    and its settings file as it was."""
    before = settings_file(tree, blob)
    rc, out, err = sh(tree, command)
    shown = "%s (%s order, without a display): exit %d\n--- stdout\n%s--- stderr\n%s" % (command, order, rc, out,
                                                                                         err)
    print("  %s without a display: exit %d" % (command, rc))
    check(rc == 1 and re.search(r"^avihost: .*no display", err, re.M), "no word of the missing display: " + shown)
    check(settings_file(tree, blob) == before, "%s changed without a display: %s" % (blob, shown))


def run(tree, command, order):
    for start, why in NOT_RUN.items():
        if command.startswith(start):
            print("  not run: %s (%s)" % (command, why))
            return
    desktop = [blob for part, blob in DESKTOP.items() if part in command]
    if desktop:
        without_a_display(tree, command, order, desktop[0])
    rc, out, err = sh(tree, command, display=bool(desktop))
    shown = "%s (%s order%s): exit %d\n--- stdout\n%s--- stderr\n%s" % (
        command, order, ", at a desktop" if desktop else "", rc, out, err)
    print("  %s%s: exit %d" % (command, " at a desktop" if desktop else "", rc))
    check(rc == 0, shown)
    check("\r" not in out and "\r" not in err, "a line of output ends in CR LF: " + shown)
    check(not NOISE.search(err) and not NOISE.search(out), "Wine's own messages in the output of " + shown)
    for part, test in CHECKS:
        if part in command:
            ok, what = test(tree, out)
            check(ok, what + "\n" + shown)


def end_wine(tree):
    """Waits for the wine server of each prefix of the tree to end: it saves
    the prefix's registry as it exits, seconds after the last program, and
    would write into a tree being removed."""
    build = os.path.join(tree, "build")
    for name in sorted(os.listdir(build)) if os.path.isdir(build) else []:
        prefix = os.path.join(build, name)
        if not (name.startswith("wineprefix") and os.path.isfile(os.path.join(prefix, "system.reg"))):
            continue
        env = dict(os.environ, WINEPREFIX=prefix)
        try:
            subprocess.run(["wineserver", "-w"], env=env, timeout=60)
        except subprocess.TimeoutExpired:
            subprocess.run(["wineserver", "-k"], env=env)
            subprocess.run(["wineserver", "-w"], env=env, timeout=60)


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--source", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    commands = readme_commands(os.path.join(a.source, "README.md"))
    check(commands and commands[0].startswith("scripts/main-job.sh"),
          "the README's first command is not the main job: %s" % commands[:1])
    check(any(c.startswith("scripts/test.sh") for c in commands), "the README does not give scripts/test.sh")

    tree = os.path.join(a.work, "tree")
    fresh_tree(a.source, tree)
    for order, sequence in (("printed", commands), ("reverse", commands[::-1])):
        print("%s order:" % order)
        for command in sequence:
            run(tree, command, order)
    status = finish("every README command works as printed, in either order")
    if status == 0:
        end_wine(tree)
        shutil.rmtree(a.work)
    return status


if __name__ == "__main__":
    sys.exit(main())

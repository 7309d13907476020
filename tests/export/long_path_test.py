#!/usr/bin/env python3
"""Exports to output paths of 600 characters, beyond the 260 of the system's
plain file calls: absolute and relative, with backslashes and with forward
slashes, and through "." and ".." components. avihost passes each path to
the plug-in as given (a relative one is taken from its current directory);
every file must be where the path says and ffprobe must read all its
frames and its audio."""
import argparse
import os
import re
import shutil
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish, winpath  # noqa: E402

LENGTH = 600
FRAMES = 7


def components(prefix_length, name):
    """Folder names that make prefix + folders + name LENGTH characters long,
    each folder under the system's 255 characters for one name."""
    left = LENGTH - prefix_length - len(name)
    folders = []
    while left > 0:
        n = min(left, 200) - 1  # its separator
        if n < 1:  # too little left for one more folder: widen the last one
            folders[-1] += "f" * left
            break
        folders.append(chr(ord("a") + len(folders)) * n)
        left -= n + 1
    return folders


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-count_frames", "-show_entries",
                        "stream=codec_type,width,height,nb_read_frames", "-of", "compact=p=0:nk=1", path],
                       capture_output=True, text=True)
    return r.stdout.split(), r.stderr.strip()


def export(env, cwd, given, name):
    r = subprocess.run([env.wine, env.avihost, "-y", "export", "--size", "32x16", "--frames", str(FRAMES), given],
                       cwd=cwd, capture_output=True, text=True)
    res = re.search(r"^result (\d+):", r.stdout, re.M)
    return check(res is not None and res.group(1) == "0" and r.returncode == 0,
                 "%s: export result %s, exit %d\n%s%s" % (name, res.group(1) if res else "missing", r.returncode,
                                                          r.stdout, r.stderr))


class Env:
    def __init__(self, wine, avihost):
        self.wine, self.avihost = wine, avihost


def run_case(env, tmp, name, relative, sep, detour):
    """One export to a path of LENGTH characters; relative paths are given
    from tmp, absolute ones as Wine names tmp (drive Z:)."""
    print("case " + name)
    base = os.path.join(tmp, name)
    os.makedirs(base)
    start = "" if relative else ("Z:" + os.path.abspath(base) + "/" if sep == "/" else winpath(base) + "\\")
    # A detour through a folder and back ("x/../") and a "./" must end up at
    # the same file.
    lead = (("x" + sep + ".." + sep + "." + sep) if detour else "")
    if detour:
        os.makedirs(os.path.join(base, "x"))
    prefix = (name + sep if relative else start) + lead
    folders = components(len(prefix), "out.avi")
    given = prefix + sep.join(folders) + sep + "out.avi"
    if not check(len(given) == LENGTH, "%s: the path is %d characters, not %d" % (name, len(given), LENGTH)):
        return
    target_dir = os.path.join(base, *folders)
    os.makedirs(target_dir)
    if not export(env, tmp, given, name):
        return
    out = os.path.join(target_dir, "out.avi")
    if not check(os.path.exists(out), "%s: no file where the path points" % name):
        return
    fields, err = probe(out)
    check(not err, "%s: ffprobe complains: %s" % (name, err))
    audio = re.fullmatch(r"audio\|(\d+)", fields[1]) if len(fields) == 2 else None
    check(len(fields) == 2 and fields[0] == "video|32|16|%d" % FRAMES and audio and int(audio.group(1)) > 0,
          "%s: ffprobe reads %s, not %d frames of 32x16 and audio" % (name, fields, FRAMES))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--wine", required=True)
    ap.add_argument("--avihost", required=True)
    ap.add_argument("--tmp", required=True)
    a = ap.parse_args()
    if not shutil.which("ffprobe"):
        print("missing ffprobe")
        return 1
    env = Env(a.wine, a.avihost)
    with tempfile.TemporaryDirectory(dir=a.tmp, prefix="long-path-") as tmp:
        run_case(env, tmp, "absolute", False, "\\", False)
        run_case(env, tmp, "absolute-slashes", False, "/", False)
        run_case(env, tmp, "relative", True, "\\", False)
        run_case(env, tmp, "relative-slashes", True, "/", True)
        run_case(env, tmp, "absolute-detour", False, "\\", True)
    return finish()


if __name__ == "__main__":
    sys.exit(main())

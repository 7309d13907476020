#!/usr/bin/env python3
"""Every path avihost takes, past the 260 characters of the system's plain
file calls: the output, the Y4M, BGRA and WAV sources and the --state file,
given absolute (as Wine names it, with backslashes and with forward slashes,
and as the Linux path) and relative (with forward slashes and with
backslashes), from a short current folder (Wine keeps none past 260
characters), one table of cases, each a real avihost run under Wine:

- -n refuses an existing output and leaves it byte for byte, and so does a
  run without -y or -n that has no terminal to ask on; -y overwrites;
- an output that is a folder is refused;
- the summary names the size of the file written;
- long-path sources and settings files are read, and written by save-state,
  and a long-path plug-in (--dll) is loaded;
- a failed export names the system's reason for a long path;
- an output that is one of the export's inputs is refused, whichever form
  of its path each names it by, and the input is left as it was.

A case gives the exit status, patterns for lines on standard output, the
"avihost:" lines of standard error (all of them, in order), the output and
what ffprobe reads from it ({type: packets}, "same": left byte for byte as
it was, None: no file)."""
import argparse
import os
import re
import shutil
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish, winpath  # noqa: E402  (every run is looked at for a crash)
from media_files import avi_problem, wav  # noqa: E402

W, H, FRAMES = 64, 48, 5
# The deep folder's absolute path; each file's path is longer.
DEPTH = 560
REFUSED_N = r"^avihost: .*existing\.avi already exists; not overwriting it \(-n\)$"

# The forms of the deep folder a case names a file by: {abs} as Wine names
# it (Z:\...), {absf} the same with forward slashes, {unix} the Linux path,
# {rel} relative with forward slashes, {relb} relative with backslashes,
# {link} a short path through a symbolic link to the deep folder.
# (name, arguments after "avihost", exit status, stdout patterns, the
# "avihost:" lines of standard error, the output (a name in the deep folder
# or "" for the folder itself), the streams ffprobe reads from it, "same", or
# None for no file)
CASES = [
    # The output.
    ("-y to a new file (Wine's absolute form)",
     ["-y", "export", "--y4m", "{rel}/clip.y4m", "--wav", "{rel}/clip.wav", "{abs}\\new1.avi"], 0,
     [r"^result 0: ", r"^file: +SIZE bytes"], [], "new1.avi", {"video": FRAMES, "audio": None}),
    ("-y to a new file (the Linux path)", ["-y", "export", "--y4m", "{unix}/clip.y4m", "{unix}/new2.avi"], 0,
     [r"^result 0: ", r"^file: +SIZE bytes"], [], "new2.avi", {"video": FRAMES}),
    ("-y to a new file (Wine's absolute form, forward slashes)",
     ["-y", "export", "--y4m", "{absf}/clip.y4m", "--wav", "{absf}/clip.wav", "{absf}/new7.avi"], 0,
     [r"^result 0: ", r"^file: +SIZE bytes"], [], "new7.avi", {"video": FRAMES, "audio": None}),
    ("-y to a new file (relative, backslashes)", ["-y", "export", "--y4m", "{relb}\\clip.y4m", "{relb}\\new3.avi"], 0,
     [r"^result 0: ", r"^file: +SIZE bytes"], [], "new3.avi", {"video": FRAMES}),
    ("-n and an existing file (absolute)", ["-n", "export", "--y4m", "{link}/clip.y4m", "{abs}\\existing.avi"], 1, [],
     [REFUSED_N], "existing.avi", "same"),
    ("-n and an existing file (the Linux path)", ["-n", "export", "--y4m", "{link}/clip.y4m", "{unix}/existing.avi"], 1,
     [], [REFUSED_N], "existing.avi", "same"),
    ("-n and an existing file (absolute, forward slashes)",
     ["-n", "export", "--y4m", "{link}/clip.y4m", "{absf}/existing.avi"], 1, [], [REFUSED_N], "existing.avi", "same"),
    ("-n and an existing file (relative)", ["-n", "export", "--y4m", "{link}/clip.y4m", "{rel}/existing.avi"], 1, [],
     [REFUSED_N], "existing.avi", "same"),
    ("-n and an existing file (relative, backslashes)",
     ["-n", "export", "--y4m", "{link}/clip.y4m", "{relb}\\existing.avi"], 1, [], [REFUSED_N], "existing.avi", "same"),
    ("no terminal to ask on", ["export", "--y4m", "{link}/clip.y4m", "{rel}/existing.avi"], 1, [],
     [r"^avihost: .*existing\.avi already exists: -y overwrites it \(there is no terminal to ask on\)$"],
     "existing.avi", "same"),
    ("-n save-state on an existing file", ["-n", "save-state", "{abs}\\existing.avi"], 1, [], [REFUSED_N],
     "existing.avi", "same"),
    ("-y overwrites an existing file", ["-y", "export", "--y4m", "{link}/clip.y4m", "{rel}/overwritten.avi"], 0,
     [r"^result 0: ", r"^file: +SIZE bytes"], [], "overwritten.avi", {"video": FRAMES}),
    ("an output in a missing folder", ["-y", "export", "--y4m", "{link}/clip.y4m", "{rel}/missing/out.avi"], 4,
     [r"^result 4: "],
     [r"^avihost: plug-in said: ",
      r"^avihost: cannot create .*missing/out\.avi: (Path not found|The system cannot find the path)"],
     "missing/out.avi", None),
    ("an output that is a folder", ["-y", "export", "--y4m", "{link}/clip.y4m", "{abs}"], 1, [],
     [r"^avihost: cannot write .*: it is a folder$"], "", None),
    # The sources and the settings file.
    ("a BGRA file and a WAV file", ["-y", "export", "--bgra", "{abs}\\clip.bgra", "--size", "%dx%d" % (W, H), "--wav",
                                    "{unix}/clip.wav", "{rel}/new4.avi"], 0,
     [r"^audio: +Uncompressed, 44100 Hz, stereo, 16 bits$", r"^file: +SIZE bytes"], [], "new4.avi",
     {"video": FRAMES, "audio": None}),
    ("load-state", ["load-state", "{rel}/state.bin"], 0, [r"^settings blob: \d+ bytes taken from .*state\.bin$"], [],
     None, None),
    ("export --state", ["-y", "export", "--state", "{abs}\\state.bin", "--y4m", "{rel}/clip.y4m", "{rel}/new5.avi"], 0,
     [r"^result 0: "], [], "new5.avi", {"video": FRAMES}),
    # With a choice, the blob is restored first when the file is there, and
    # written back after: what it held (an ADPCM format) stays.
    ("export --state with a choice", ["-y", "export", "--state", "{abs}\\adpcm.bin", "--codec", "uncompressed",
                                      "--y4m", "{link}/clip.y4m", "--wav", "{link}/clip.wav", "{rel}/new6.avi"], 0,
     [r"^audio: +Microsoft IMA ADPCM CODEC, 44100 Hz"], [], "new6.avi", {"video": FRAMES, "audio": None}),
    ("save-state", ["-y", "save-state", "{relb}\\saved.bin"], 0,
     [r"^settings blob: \d+ bytes written to .*saved\.bin$"], [], None, None),
    ("the plug-in", ["--dll", "{abs}\\flout.dll", "info"], 0, [r"^plug-in: +AVI Output, identifier "], [], None,
     None),
    # An output that is one of the inputs.
    ("the output is the Y4M file", ["-y", "export", "--y4m", "{rel}/victim.y4m", "{abs}\\victim.y4m"], 1, [],
     [r"^avihost: cannot write the export to .*: it is the file --y4m reads \(.*\), which the "
      r"export would destroy; give another output$"], "victim.y4m", "same"),
    ("the output is the Y4M file, named by a short link",
     ["-y", "export", "--y4m", "{link}/victim.y4m", "{unix}/victim.y4m"], 1, [],
     [r"^avihost: cannot write the export to .*: it is the file --y4m reads"], "victim.y4m",
     "same"),
    ("the output is the WAV file, named by a short link",
     ["-y", "export", "--y4m", "{link}/clip.y4m", "--wav", "{link}/victim.wav", "{abs}\\victim.wav"], 1, [],
     [r"^avihost: cannot write the export to .*: it is the file --wav reads"], "victim.wav",
     "same"),
    ("the output is the settings file, named by a short link",
     ["-y", "export", "--state", "{link}/victim.bin", "--y4m", "{link}/clip.y4m", "{relb}\\victim.bin"], 1, [],
     [r"^avihost: cannot write the export to .*: it is the file --state reads"],
     "victim.bin", "same"),
    ("the output is the settings file, both long",
     ["-y", "export", "--state", "{rel}/victim.bin", "--y4m", "{link}/clip.y4m", "{abs}\\victim.bin"], 1, [],
     [r"^avihost: cannot write the export to .*: it is the file --state reads"],
     "victim.bin", "same"),
]


def deep_folder(work):
    """Folders under work whose absolute path is DEPTH characters long, each
    name under the system's 255 characters."""
    rel, left = [], DEPTH - len(os.path.abspath(work))
    while left > 0:
        n = min(left, 200) - 1  # its separator
        rel.append(chr(ord("a") + len(rel)) * max(n, 1))
        left -= max(n, 1) + 1
    return rel


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True)
    p.add_argument("--avihost", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    if not shutil.which("ffprobe"):
        print("missing ffprobe")
        return 1
    shutil.rmtree(a.work, ignore_errors=True)
    os.makedirs(a.work)
    parts = deep_folder(a.work)
    deep = os.path.join(a.work, *parts)
    os.makedirs(deep)
    os.symlink(deep, os.path.join(a.work, "link"))
    forms = {"abs": winpath(deep), "absf": winpath(deep).replace("\\", "/"), "unix": os.path.abspath(deep),
             "rel": "/".join(parts), "relb": "\\".join(parts), "link": "link"}
    check(len(forms["rel"]) > 260 and len(forms["abs"]) > 260,
          "the deep folder is %d characters from the work folder, %d absolute: not past 260" %
          (len(forms["rel"]), len(forms["abs"])))

    lavfi = "testsrc=size=%dx%d:rate=25" % (W, H)
    for pix_fmt, name, extra in (("yuv420p", "clip.y4m", []), ("bgra", "clip.bgra", ["-f", "rawvideo"])):
        subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "lavfi", "-i", lavfi, "-frames:v", str(FRAMES),
                        "-pix_fmt", pix_fmt] + extra + [os.path.join(deep, name)], check=True)
    wav(os.path.join(deep, "clip.wav"), 44100 * FRAMES // 25)
    shutil.copy(os.path.join(deep, "clip.y4m"), os.path.join(deep, "victim.y4m"))
    shutil.copy(os.path.join(deep, "clip.wav"), os.path.join(deep, "victim.wav"))
    shutil.copy(os.path.join(os.path.dirname(a.avihost), "flout.dll"), os.path.join(deep, "flout.dll"))
    # Settings blobs written to short paths: the plug-in's as it starts, and
    # one with an ADPCM format chosen.
    for args in (["save-state", "short.bin"],
                 ["export", "--audio", "1:0", "--state", "adpcm.bin", "--size", "32x16", "--frames", "1", "x.avi"]):
        r = subprocess.run([a.runner, a.avihost, "-y"] + args, cwd=a.work, capture_output=True, text=True,
                           timeout=120)
        if not check(r.returncode == 0 and ("--audio" not in args or "IMA ADPCM" in r.stdout),
                     "%s: exit %d\n%s%s" % (" ".join(args), r.returncode, r.stdout, r.stderr)):
            return finish()
    shutil.copy(os.path.join(a.work, "adpcm.bin"), os.path.join(deep, "adpcm.bin"))
    with open(os.path.join(a.work, "short.bin"), "rb") as f:
        blob = f.read()
    for name in ("state.bin", "victim.bin"):
        shutil.copy(os.path.join(a.work, "short.bin"), os.path.join(deep, name))
    existing = b"not an AVI file, and it must stay so\n" * 50

    for name, args, rc_want, out_patterns, err_patterns, output, want in CASES:
        path = os.path.join(deep, output) if output is not None else None
        # Each case meets the existing file as it was made.
        if output in ("existing.avi", "overwritten.avi"):
            with open(path, "wb") as f:
                f.write(existing)
        before = None
        if path and os.path.isfile(path):
            with open(path, "rb") as f:
                before = f.read()
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        argv = [arg.format(**forms) for arg in args]
        r = subprocess.run([a.runner, a.avihost] + argv, cwd=a.work, capture_output=True, text=True, env=env,
                           stdin=subprocess.DEVNULL, timeout=120)
        shown = "%s: exit %d\n--- stdout\n%s--- stderr\n%s" % (name, r.returncode, r.stdout, r.stderr)
        check(r.returncode == rc_want, "%s: exit %d, not %d\n%s" % (name, r.returncode, rc_want, shown))
        size = str(os.path.getsize(path)) if path and os.path.isfile(path) else "none"
        for pattern in out_patterns:
            pattern = pattern.replace("SIZE", size)
            check(re.search(pattern, r.stdout, re.M), "%s: no /%s/ on standard output\n%s" % (name, pattern, shown))
        lines = [line for line in r.stderr.splitlines() if line.startswith("avihost:")]
        check(len(lines) == len(err_patterns) and all(re.search(p, line) for p, line in zip(err_patterns, lines)),
              "%s: the avihost lines on standard error are not %s\n%s" % (name, err_patterns, shown))
        if path is None or output == "":
            print("  %s: exit %d" % (name, r.returncode))
            continue
        if want == "same":
            with open(path, "rb") as f:
                if check(f.read() == before, "%s: %s changed\n%s" % (name, output, shown)):
                    print("  %s: exit %d, %s left as it was" % (name, r.returncode, output))
            continue
        if want is None:
            check(not os.path.exists(path), "%s: %s was written\n%s" % (name, output, shown))
            continue
        if not check(os.path.isfile(path), "%s: no %s\n%s" % (name, output, shown)):
            continue
        got, problem = avi_problem(path, want)
        check(problem is None, "%s: %s: %s\n%s" % (name, output, problem, shown))
        print("  %s: exit %d, %s" % (name, r.returncode, got))

    # save-state wrote the plug-in's blob where the long path says.
    saved = os.path.join(deep, "saved.bin")
    if check(os.path.isfile(saved), "save-state wrote no saved.bin"):
        with open(saved, "rb") as f:
            check(f.read() == blob, "saved.bin is not the blob save-state writes to a short path")
    return finish("avihost takes every path past 260 characters")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A fault inside the plug-in or a codec ends avihost with one line on
standard error and exit status 139. Left to this Wine, a process that faults
exits with 5, or with 0 when it has made a thread before (a script would take
that crash for success), with Wine's debugger report and no word of avihost's.

The faults come from a test plug-in that hands every call to the real one and
faults where RELAY_PLUGIN says: during an export in its own thread (with
and without a thread made before) and in a thread of its own, and in the info
request before any export. An export through it without a fault finishes, so
the crashes come from the faults alone."""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, crash_report, finish  # noqa: E402

EXIT_CRASHED = 139
EXPORT = ["-y", "export", "--frames", "30", "--size", "64x48", "--no-audio", "crash.avi"]
CRASHED = r"^avihost: crashed: Unhandled exception 0xC0000005 \(access violation\) at address 0x[0-9A-F]{8}"

# Each case: the fault, avihost's arguments, and what the crash line says
# after the address.
CASES = [
    ("export", EXPORT, r"; crash.avi may be incomplete$"),
    ("worker", EXPORT, r"; crash.avi may be incomplete$"),
    ("alone", EXPORT, r"; crash.avi may be incomplete$"),
    ("info", ["info"], r"$"),
]


def run(a, fault, args):
    """avihost through the relay plug-in. The crash line is Wine's own
    crash text, which the checks' subprocess.run takes for a failure, so
    this runs through Popen."""
    env = dict(os.environ)
    env.pop("DISPLAY", None)
    env.pop("RELAY_PLUGIN", None)
    if fault:
        env["RELAY_PLUGIN"] = "fault-" + fault
    p = subprocess.Popen([a.runner, a.avihost, "--dll", a.plugin] + args, cwd=a.work, env=env,
                         stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    out, err = p.communicate(timeout=120)
    return p.returncode, out.decode(errors="replace"), err.decode(errors="replace")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True)
    p.add_argument("--avihost", required=True)
    p.add_argument("--plugin", required=True, help="relay_plugin.dll, beside flout.dll")
    p.add_argument("--work", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    output = os.path.join(a.work, "crash.avi")

    rc, out, err = run(a, None, EXPORT)
    shown = "exit %d\n--- stdout\n%s--- stderr\n%s" % (rc, out, err)
    check(rc == 0 and re.search(r"^result 0: ", out, re.M) and crash_report(out, err) is None,
          "an export through the test plug-in without a fault does not finish: " + shown)

    for fault, args, after in CASES:
        if os.path.exists(output):
            os.remove(output)
        rc, out, err = run(a, fault, args)
        shown = "%s: exit %d\n--- stdout\n%s--- stderr\n%s" % (fault, rc, out, err)
        check(rc == EXIT_CRASHED, "%s: exit %d, not %d\n%s" % (fault, rc, EXIT_CRASHED, shown))
        lines = [line for line in err.splitlines() if line.startswith("avihost:")]
        check(len(lines) == 1 and re.search(CRASHED + after, lines[0]),
              "%s: not one crash line /%s%s/ on standard error\n%s" % (fault, CRASHED, after, shown))
        check(not re.search(r"^result ", out, re.M), "%s: a result after the crash\n%s" % (fault, shown))
        # Wine's debugger did not run: the line above is all the user sees.
        check(not re.search(r"starting debugger|Unhandled page fault|^wine: ", err, re.M),
              "%s: Wine's crash report reached the user\n%s" % (fault, shown))
        if args is EXPORT:
            check(os.path.exists(output), "%s: the plug-in had not created crash.avi\n%s" % (fault, shown))
    return finish("every fault ends avihost with its line and status %d" % EXIT_CRASHED)


if __name__ == "__main__":
    sys.exit(main())

"""What the Python tests share: a check that records its failure and goes on,
so that one run reports every fault it sees, Wine's name for a path, and a
look at every program run for a crash."""
import os
import re
import subprocess

failures = []

# What Wine and the test programs print when a program crashes. Under Wine a
# process that has made a thread and then faults can exit with 0, so a run's
# exit status alone does not tell.
CRASH = re.compile(r"Unhandled exception|Unhandled page fault|starting debugger|test program crashed:")


def check(cond, what):
    if not cond:
        failures.append(what)
        print("  FAIL: " + what)
    return cond


def winpath(p):
    """The path as a Windows program under Wine sees it (drive Z: is /)."""
    return "Z:" + os.path.abspath(p).replace("/", "\\")


def finish(passed="all checks passed"):
    """The test's exit status: 1 after any failed check, each already printed."""
    if failures:
        print("%d check(s) failed" % len(failures))
        return 1
    print(passed)
    return 0


def crash_report(*outputs):
    """The first line of the outputs (bytes or text) that reports a crash, or None."""
    for out in outputs:
        if out is None:
            continue
        text = out.decode(errors="replace") if isinstance(out, bytes) else out
        m = CRASH.search(text)
        if m:
            start = text.rfind("\n", 0, m.start()) + 1
            end = text.find("\n", m.end())
            return text[start:end if end >= 0 else len(text)].strip()
    return None


_run = subprocess.run


def _run_and_look_for_crashes(*args, **kwargs):
    """subprocess.run, and a failed check for every run whose captured output
    reports a crash: every test that imports this module gets it, and
    subprocess.check_output too, which runs through subprocess.run."""
    r = _run(*args, **kwargs)
    line = crash_report(r.stdout, r.stderr)
    if line:
        command = args[0] if args else kwargs.get("args")
        check(False, "%s crashed (exit status %d): %s" % (command, r.returncode, line))
    return r


subprocess.run = _run_and_look_for_crashes

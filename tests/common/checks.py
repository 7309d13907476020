"""What the Python tests share: a check that records its failure and goes on,
so that one run reports every fault it sees, and Wine's name for a path."""
import os

failures = []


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

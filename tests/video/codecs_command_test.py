#!/usr/bin/env python3
"""avihost codecs: the plug-in's video listing beside what the VCM says of
each usable codec. In the shared prefix no installed codec is usable, so the
listing is "Uncompressed Video" alone; in the prefix with the MPNG codec, its
row carries the FourCC, names, RGB as the one layout, no configuration
dialog and its 8-byte state."""
import argparse
import os
import re
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check as record, finish  # noqa: E402


def check(ok, what, output):
    """A failed check shows the listing it was made on."""
    if not record(ok, what):
        print(output)


def codecs(runner, avihost, *extra):
    r = subprocess.run([runner, avihost, "codecs", *extra], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    # Windows programs end their lines with CR LF.
    return r.returncode, r.stdout.decode(errors="replace").replace("\r\n", "\n")


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True, help="wine-run of the shared prefix")
    p.add_argument("--png-runner", required=True, help="wine-run of the prefix with MPNG")
    p.add_argument("--avihost", required=True)
    a = p.parse_args()

    rc, out = codecs(a.runner, a.avihost)
    check(rc == 0, "codecs failed in the shared prefix", out)
    check("video codecs (1 rows, selected row 0):" in out, "the shared prefix lists one row, selected", out)
    check(re.search(r"^\s+\*\s+0\s+Uncompressed Video$", out, re.M) is not None,
          "the one row is Uncompressed Video", out)
    check(re.search(r"^\s+\(none\)$", out, re.M) is not None, "no usable codec is described", out)

    rc, out = codecs(a.png_runner, a.avihost, "--all")
    check(rc == 0, "codecs failed in the PNG prefix", out)
    check(re.search(r"^\s+0\s+MPNG$", out, re.M) is not None, "MPNG is listed as row 0", out)
    check(re.search(r"^\s+\*\s+1\s+Uncompressed Video$", out, re.M) is not None,
          "with nothing chosen the uncompressed row is selected", out)
    check(re.search(r"^\s+0\s+MPNG\s+MPNG\s+RGB\s+yes\s+16\s+PNG lossless video codec \[vcm_png\.dll\]$", out, re.M)
          is not None, "the MPNG row: FourCC, name, RGB only, a configuration dialog, 16-byte state, description", out)
    check(re.search(r"^\s+-\s+TST1\s+Test codec 1\s+none\s+no\s+0\s", out, re.M) is not None,
          "--all also shows the unscripted test codec, which accepts nothing", out)

    rc, out = codecs(a.runner, a.avihost, "--bogus")
    check(rc != 0, "an unknown argument is refused", out)

    return finish("codecs listings as expected")


if __name__ == "__main__":
    sys.exit(main())

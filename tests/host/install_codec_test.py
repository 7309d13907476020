#!/usr/bin/env python3
"""scripts/install-codec.sh refuses, with one line and exit 1, every file that
is no 32-bit video codec driver, before it touches a prefix: a short file
that begins with "MZ", a text file, a program, a DLL without DriverProc, and
a codec whose machine says 64-bit.

A driver that exports DriverProc and is no video compressor (Wine's own IMA
ADPCM driver, the test ACM driver) is refused too, once its driver has been
asked through the VCM in the prefix: with one line and exit 1, and neither
copied into the prefix nor registered there."""
import argparse
import os
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402

MACHINE_AT = 4  # after "PE\0\0"


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--script", required=True)
    p.add_argument("--codec", required=True, help="a real codec DLL (vcm_png.dll)")
    p.add_argument("--program", required=True, help="a Windows program")
    p.add_argument("--dll", required=True, help="a DLL that is no codec")
    p.add_argument("--acm", required=True, help="an ACM driver DLL of the build (acmtest.dll)")
    p.add_argument("--check", required=True, help="codec-check.exe")
    p.add_argument("--probe-prefix", required=True, help="a prefix in which drivers are asked, left as it is")
    p.add_argument("--work", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)

    def write(name, data):
        path = os.path.join(a.work, name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    with open(a.codec, "rb") as f:
        codec = bytearray(f.read())
    pe = int.from_bytes(codec[60:64], "little")
    codec[pe + MACHINE_AT:pe + MACHINE_AT + 2] = (0x8664).to_bytes(2, "little")
    cases = [
        (write("mz.dll", b"MZ"), "is not a Windows DLL (2 bytes, too short for its headers)"),
        (write("text.dll", b"hello\n"), "is not a Windows DLL (it does not begin with an MZ header)"),
        (a.program, "is a program, not a DLL"),
        (a.dll, "exports no DriverProc, so it is no video codec driver"),
        (write("wide.dll", bytes(codec)), "is not a 32-bit (i386) DLL (machine 0x8664)"),
    ]
    prefix = os.path.join(a.work, "untouched-prefix")
    for path, why in cases:
        r = subprocess.run([a.script, "--prefix", prefix, path, "TEST"], capture_output=True, text=True)
        want = "install-codec: %s %s\n" % (path, why)
        check(r.returncode == 1 and r.stderr == want and not r.stdout,
              "%s: exit %d, stdout %r, stderr %r; wanted exit 1 and %r" % (path, r.returncode, r.stdout, r.stderr,
                                                                           want))
    check(not os.path.exists(prefix), "a refused install made the prefix")

    # Audio drivers, under names of their own so that a copy would show.
    system32 = os.path.join(a.probe_prefix, "drive_c", "windows", "system32")
    with open(os.path.join(system32, "imaadp32.acm"), "rb") as f:
        wine_acm = write("wine-ima-adpcm.acm", f.read())
    with open(a.acm, "rb") as f:
        test_acm = write("test-audio-driver.dll", f.read())
    env = dict(os.environ, FLOUT_CODEC_CHECK=a.check)
    for path in (wine_acm, test_acm):
        r = subprocess.run([a.script, "--prefix", a.probe_prefix, path, "AUDI"], capture_output=True, text=True,
                           env=env, timeout=120)
        want = ("install-codec: %s is no video compressor: its driver gives no video codec's information when "
                "asked for it (as an audio driver does)\n" % path)
        check(r.returncode == 1 and r.stderr == want and not r.stdout,
              "%s: exit %d, stdout %r, stderr %r; wanted exit 1 and %r" % (path, r.returncode, r.stdout, r.stderr,
                                                                           want))
        check(not os.path.exists(os.path.join(system32, os.path.basename(path))),
              "%s: a refused driver was copied into the prefix" % path)
    with open(os.path.join(a.probe_prefix, "system.reg"), encoding="latin-1") as f:
        check("vidc.AUDI" not in f.read(), "a refused driver was registered as vidc.AUDI")
    return finish("install-codec refuses what is no codec")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""configure --pass: each of a codec's three states configured apart, with
the scriptable test codec in avihost's own process (scripted through
VCM_TEST_SCRIPT, its messages logged through VCM_TEST_LOG). The codec's
configuration adds 1 to every byte of the state it was handed, so the blob
shows which state each configuration started from.

- configure --pass first changes only the first-pass state, to the first
  pass's state plus 1;
- configure --pass second changes only the second-pass state, starting from
  the first pass's (as the options dialog's button does);
- configure (the single pass, through the plug-in's options dialog) changes
  only the single-pass state;
- info shows the three apart, with the SHA-256 of each (its first 8 bytes);
- a two-pass export hands the codec the first-pass state before the analysis
  pass and the second-pass state before the export; a one-pass export the
  single-pass state."""
import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402  (every run is looked at for a crash)

SINGLE, FIRST, SECOND = bytes(range(0x10, 0x18)), bytes(range(0x20, 0x28)), bytes(range(0x30, 0x38))
TST1 = struct.unpack("<I", b"TST1")[0]


def digest(state):
    return hashlib.sha256(state).hexdigest()[:16]


def plus(state, n):
    return bytes((b + n) & 0xFF for b in state)


def read_states(path):
    """The TST1 record's three states."""
    with open(path, "rb") as f:
        b = f.read()
    (n,) = struct.unpack_from("<I", b, 16)
    at = 20 + n
    (m,) = struct.unpack_from("<I", b, at)
    at += 4
    for _ in range(m):
        fcc, s = struct.unpack_from("<II", b, at)
        states = [b[at + 8 + k * s:at + 8 + (k + 1) * s] for k in range(3)]
        if fcc == TST1:
            return states
        at += 8 + 3 * s
    return None


def write_states(path, states):
    with open(path, "rb") as f:
        b = bytearray(f.read())
    (n,) = struct.unpack_from("<I", b, 16)
    at = 24 + n
    fcc, s = struct.unpack_from("<II", b, at)
    assert fcc == TST1 and s == 8, (fcc, s)
    b[at + 8:at + 8 + 3 * s] = b"".join(states)
    with open(path, "wb") as f:
        f.write(bytes(b))


class Host:
    def __init__(self, a):
        self.a = a
        self.blob = os.path.join(a.work, "passes.blob")
        self.log = os.path.join(a.work, "codec.log")
        script = os.path.join(a.work, "script.txt")
        with open(script, "w") as f:
            f.write("TST1 layouts=4 state=%s configure=1 adds=1\n" % SINGLE.hex())
        self.env = dict(os.environ, VCM_TEST_SCRIPT=script, VCM_TEST_LOG=self.log)
        self.env.pop("DISPLAY", None)

    def run(self, args, display=False):
        cmd = [self.a.runner, self.a.avihost] + args
        if display:
            cmd = [self.a.xvfb, "-a"] + cmd
        r = subprocess.run(cmd, capture_output=True, text=True, env=self.env, timeout=300)
        check(r.returncode == 0, "%s: exit %d\n--- stdout\n%s--- stderr\n%s" % (" ".join(args), r.returncode,
                                                                                 r.stdout, r.stderr))
        return r

    def codec_log(self):
        if not os.path.exists(self.log):
            return []
        with open(self.log) as f:
            lines = [line.split() for line in f if line.startswith("TST1")]
        os.remove(self.log)
        return lines


def states_handed_before_compression(log):
    """The state the codec last got before each ICM_COMPRESS_BEGIN."""
    out, last = [], None
    for entry in log:
        if entry[1] == "SETSTATE":
            last = bytes.fromhex(entry[2]) if len(entry) > 2 else b""
        elif entry[1] == "COMPRESS_BEGIN":
            out.append(last)
    return out


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True, help="wine-run of a prefix with the test codec, for windows")
    p.add_argument("--avihost", required=True)
    p.add_argument("--xvfb", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    host = Host(a)
    for f in (host.blob, host.log):
        if os.path.exists(f):
            os.remove(f)
    export = ["-y", "export", "--layout", "yuy2", "--size", "32x16", "--frames", "4", "--no-audio", "--state",
              host.blob]

    # The choice without a display, then three distinct states in the blob.
    host.run(export + ["--codec", "TST1", os.path.join(a.work, "chosen.avi")])
    if not check(read_states(host.blob) == [SINGLE] * 3, "the blob after the choice: %s" % read_states(host.blob)):
        return finish()
    write_states(host.blob, [SINGLE, FIRST, SECOND])

    steps = [
        (["configure", "--pass", "first"], [SINGLE, plus(FIRST, 1), SECOND]),
        (["configure", "--pass", "second"], [SINGLE, plus(FIRST, 1), plus(FIRST, 2)]),
        (["configure"], [plus(SINGLE, 1), plus(FIRST, 1), plus(FIRST, 2)]),
    ]
    for args, want in steps:
        r = host.run(args + ["--state", host.blob], display=True)
        got = read_states(host.blob)
        check(got == want, "%s: states %s, not %s\n%s" % (" ".join(args), [s.hex() for s in got or []],
                                                         [s.hex() for s in want], r.stdout))
        host.codec_log()

    single, first, second = read_states(host.blob)
    r = host.run(["load-state", host.blob])
    line = "  * TST1  single 8 bytes %s  first 8 bytes %s  second 8 bytes %s" % (
        digest(single), digest(first), digest(second))
    check(line in r.stdout.splitlines(), "load-state does not show the three states apart as %r:\n%s" %
          (line, r.stdout))

    r = host.run(export + ["--two-pass", os.path.join(a.work, "two-pass.avi")])
    check(re.search(r"^analysis: +4 frames delivered in the first pass$", r.stdout, re.M) and
          re.search(r"^delivered: +4 frames, 0 audio sample frames in the second pass$", r.stdout, re.M),
          "two-pass export: the passes are not reported\n" + r.stdout)
    handed = states_handed_before_compression(host.codec_log())
    check(handed == [first, second], "a two-pass export handed the codec %s, not the first and the second pass's "
          "states %s" % ([h.hex() if h else h for h in handed], [first.hex(), second.hex()]))
    host.run(export + [os.path.join(a.work, "one-pass.avi")])
    handed = states_handed_before_compression(host.codec_log())
    check(handed == [single], "a one-pass export handed the codec %s, not the single-pass state %s" %
          ([h.hex() if h else h for h in handed], single.hex()))
    return finish("each pass has its own state")


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""The codec states of a settings blob as avihost shows and changes them,
with MPNG, whose state ends with the CRC-32 of the bytes before it.

- Digests: load-state shows each of the three states with a digest that
  differs whenever the bytes differ (the first 8 bytes of its SHA-256): for
  two MPNG states of different settings, each with its own CRC-32, and for
  two states one byte apart.
- Cancel: Esc in the codec's dialog (a user at a virtual display, through
  tests/common/xvfb-run-answering) during configure --pass second, --pass
  first, the single pass and export --configure leaves the blob's every byte
  as it was, says so in one line, exits 1 and writes no export; Enter in
  the same dialog during --pass second does take the first pass's settings
  into the second state."""
import argparse
import hashlib
import os
import re
import struct
import subprocess
import sys
import zlib

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common"))
from checks import check, finish  # noqa: E402  (every run is looked at for a crash)

ANSWERING = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "common", "xvfb-run-answering")
MPNG = struct.unpack("<I", b"MPNG")[0]
CANCELLED = "avihost: the codec's configuration dialog was cancelled: every state is as it was"


def mpng_state(level, filter_, strategy, threads):
    """Version 2: tag, version, the settings, three zero bytes, CRC-32."""
    body = b"MPNG" + bytes([2, level, filter_, strategy, threads, 0, 0, 0])
    return body + struct.pack("<I", zlib.crc32(body))


def digest(state):
    return hashlib.sha256(state).hexdigest()[:16]


def record_at(blob):
    """Where the MPNG record's states begin, and their size."""
    (n,) = struct.unpack_from("<I", blob, 16)
    at = 20 + n
    (m,) = struct.unpack_from("<I", blob, at)
    at += 4
    for _ in range(m):
        fcc, s = struct.unpack_from("<II", blob, at)
        if fcc == MPNG:
            return at + 8, s
        at += 8 + 3 * s
    return None, None


def states_of(blob):
    at, s = record_at(blob)
    return [blob[at + k * s:at + (k + 1) * s] for k in range(3)] if at else None


def with_states(blob, states):
    at, s = record_at(blob)
    assert at and all(len(x) == s for x in states), (at, s)
    return blob[:at] + b"".join(states) + blob[at + 3 * s:]


class Host:
    def __init__(self, a):
        self.a = a
        self.blob = os.path.join(a.work, "states.blob")

    def run(self, args, key=None):
        env = dict(os.environ)
        env.pop("DISPLAY", None)
        cmd = [self.a.runner, self.a.avihost] + args
        if key:
            env["ANSWER_KEY"] = key
            cmd = [ANSWERING, "-a"] + cmd
        return subprocess.run(cmd, cwd=self.a.work, capture_output=True, text=True, env=env, timeout=240)

    def read(self):
        with open(self.blob, "rb") as f:
            return f.read()

    def write(self, data):
        with open(self.blob, "wb") as f:
            f.write(data)


def digests_case(host, base, name, single, first, second):
    host.write(with_states(base, [single, first, second]))
    r = host.run(["load-state", host.blob])
    line = "  * MPNG  single 16 bytes %s  first 16 bytes %s  second 16 bytes %s" % (
        digest(single), digest(first), digest(second))
    check(r.returncode == 0 and line in r.stdout.splitlines(),
          "%s: load-state does not show %r\n%s%s" % (name, line, r.stdout, r.stderr))
    shown = re.findall(r"bytes ([0-9a-f]{16})", r.stdout)
    check(len(set(shown)) == len({single, first, second}),
          "%s: %d different digests for %d different states\n%s" % (name, len(set(shown)),
                                                                    len({single, first, second}), r.stdout))


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--runner", required=True, help="a runner whose prefix has MPNG")
    p.add_argument("--avihost", required=True)
    p.add_argument("--work", required=True)
    a = p.parse_args()
    os.makedirs(a.work, exist_ok=True)
    host = Host(a)
    if os.path.exists(host.blob):
        os.remove(host.blob)
    r = host.run(["-y", "export", "--codec", "MPNG", "--state", host.blob, "--frames", "1", "--size", "16x16",
                  "--no-audio", os.path.join(a.work, "chosen.avi")])
    if not check(r.returncode == 0 and states_of(host.read()), "choosing MPNG: exit %d\n%s%s" %
                 (r.returncode, r.stdout, r.stderr)):
        return finish()
    base = host.read()
    defaults = states_of(base)[0]
    check(defaults == mpng_state(*defaults[5:9]), "MPNG's state is not laid out as this test writes it: %s" %
          defaults.hex())
    level = defaults[5]
    other = mpng_state(level - 1 if level else 1, *defaults[6:9])
    one_byte = defaults[:-1] + bytes([defaults[-1] ^ 1])

    digests_case(host, base, "two MPNG states of other settings", defaults, other, defaults)
    digests_case(host, base, "two states one byte apart", defaults, defaults, one_byte)

    # The first pass's state differs from the second's, so that a second
    # pass configured from it shows.
    start = with_states(base, [defaults, other, defaults])
    out = os.path.join(a.work, "configured.avi")
    cancels = [
        ("Esc in --pass second", ["configure", "--codec", "MPNG", "--pass", "second", "--state", host.blob]),
        ("Esc in --pass first", ["configure", "--codec", "MPNG", "--pass", "first", "--state", host.blob]),
        ("Esc in the single pass", ["configure", "--codec", "MPNG", "--state", host.blob]),
        ("Esc in export --configure", ["-y", "export", "--codec", "MPNG", "--configure", "--state", host.blob,
                                       "--frames", "1", "--size", "16x16", "--no-audio", out]),
    ]
    for name, args in cancels:
        host.write(start)
        if os.path.exists(out):
            os.remove(out)
        r = host.run(args, key="Escape")
        shown = "%s: exit %d\n--- stdout\n%s--- stderr\n%s" % (name, r.returncode, r.stdout, r.stderr)
        lines = [line for line in r.stderr.splitlines() if line.startswith("avihost:")]
        check(r.returncode == 1 and lines == [CANCELLED], "%s: not exit 1 and the one line %r\n%s" %
              (name, CANCELLED, shown))
        check(not re.search(r"^configured:", r.stdout, re.M), "%s: reported as configured\n%s" % (name, shown))
        check(host.read() == start, "%s: the blob changed: states %s\n%s" %
              (name, [s.hex() for s in states_of(host.read()) or []], shown))
        check(not os.path.exists(out), "%s: an export was written\n%s" % (name, shown))
        print("  %s: exit %d" % (name, r.returncode))

    host.write(start)
    r = host.run(["configure", "--codec", "MPNG", "--pass", "second", "--state", host.blob], key="Return")
    got = states_of(host.read())
    check(r.returncode == 0 and got == [defaults, other, other],
          "Enter in --pass second: exit %d, states %s, not the first pass's in the second\n%s%s" %
          (r.returncode, [s.hex() for s in got or []], r.stdout, r.stderr))
    return finish("a cancelled dialog changes no state, and digests tell states apart")


if __name__ == "__main__":
    sys.exit(main())

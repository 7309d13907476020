"""What the host tests make and read back: a silent WAV source and the
streams ffprobe finds in a file."""
import struct
import subprocess


def streams(path):
    """{type: packets} as ffprobe reads them, and the container's name."""
    r = subprocess.run(["ffprobe", "-v", "error", "-count_packets", "-show_entries",
                        "stream=codec_type,nb_read_packets:format=format_name", "-of", "compact=p=0", path],
                       capture_output=True, text=True)
    found, container = {}, None
    for line in r.stdout.splitlines():
        fields = dict(kv.split("=", 1) for kv in line.split("|") if "=" in kv)
        if "codec_type" in fields:
            found[fields["codec_type"]] = int(fields.get("nb_read_packets", "0") or 0)
        container = fields.get("format_name", container)
    return found, container, r.stderr.strip()


def wav(path, frames):
    """A WAV file of frames silent sample frames, 16-bit stereo at 44,100 Hz."""
    data = bytes(4 * frames)
    fmt = struct.pack("<HHIIHH", 1, 2, 44100, 44100 * 4, 4, 16)
    with open(path, "wb") as f:
        f.write(b"RIFF" + struct.pack("<I", 4 + 24 + 8 + len(data)) + b"WAVE" + b"fmt " + struct.pack("<I", 16) + fmt +
                b"data" + struct.pack("<I", len(data)) + data)


def avi_problem(path, want):
    """What ffprobe reads of path, and None when that is an AVI file with
    exactly the streams of want ({type: packets, or None for any number}),
    each with a packet, or else what is wrong."""
    got, container, err = streams(path)
    if err or container != "avi":
        return got, "ffprobe reads it as %s: %s" % (container, err)
    if not (sorted(got) == sorted(want) and all(n is None or got[kind] == n for kind, n in want.items()) and
            all(count > 0 for count in got.values())):
        return got, "ffprobe reads the streams %s, not %s" % (got, want)
    return got, None

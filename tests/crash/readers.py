"""The six independent readers of AVI files, each asked the same question:
how many video frames and how many audio bytes does it read from a file.
Every reader gets the file as a user's program would open it; what it
reads is counted from its own output, not from its idea of the header.

    read_all(path) -> {name: Reading}

A Reading holds the counts (None when the reader could not say) and the
reader's complaints."""
import json
import os
import re
import shutil
import struct
import subprocess
import tempfile

TIMEOUT = 300


class Reading:
    def __init__(self, frames=None, audio_bytes=None, note=""):
        self.frames, self.audio_bytes, self.note = frames, audio_bytes, note

    def __repr__(self):
        return "frames=%s audio=%s%s" % (self.frames, self.audio_bytes,
                                         (" (" + self.note + ")") if self.note else "")


def _run(args, **kw):
    try:
        return subprocess.run(args, capture_output=True, timeout=TIMEOUT, **kw)
    except subprocess.TimeoutExpired:
        return None


def available(name):
    return shutil.which(COMMANDS[name]) is not None


def ffmpeg(path, frame_bytes, tmp):
    """ffmpeg's demuxer (through ffprobe): the video packets it reads, and
    the bytes of the audio packets."""
    v = _run(["ffprobe", "-v", "error", "-select_streams", "v:0", "-count_packets",
              "-show_entries", "stream=nb_read_packets", "-of", "csv=p=0", path])
    a = _run(["ffprobe", "-v", "error", "-select_streams", "a:0", "-show_entries", "packet=size",
              "-of", "csv=p=0", path])
    if v is None or a is None:
        return Reading(note="timed out")
    t = v.stdout.decode(errors="replace").strip().split("\n")[0].strip(",")
    audio = sum(int(x.strip(",")) for x in a.stdout.decode(errors="replace").split() if x.strip(",").isdigit())
    return Reading(int(t) if t.isdigit() else None, audio,
                   (v.stderr + a.stderr).decode(errors="replace").strip()[:300])


def mediainfo(path, frame_bytes, tmp):
    """MediaInfo's counts of what the file holds, as it tells a user."""
    r = _run(["mediainfo", "--Inform=Video;%FrameCount%|", path])
    a = _run(["mediainfo", "--Inform=Audio;%StreamSize%|", path])
    if r is None or a is None:
        return Reading(note="timed out")
    def first(out):
        t = out.decode(errors="replace").strip().split("|")[0]
        return int(t) if t.isdigit() else None
    return Reading(first(r.stdout), first(a.stdout))


def mplayer(path, frame_bytes, tmp):
    """MPlayer's own AVI demuxer: every frame it shows (one md5 line each)
    and the PCM it plays."""
    md5 = os.path.join(tmp, "mplayer.md5")
    wav = os.path.join(tmp, "mplayer.wav")
    for f in (md5, wav):
        if os.path.exists(f):
            os.remove(f)
    r = _run(["mplayer", "-really-quiet", "-nolirc", "-noconfig", "all", "-demuxer", "avi", "-benchmark",
              "-vo", "md5sum:outfile=" + md5, "-ao", "pcm:fast:nowaveheader:file=" + wav, path],
             stdin=subprocess.DEVNULL)
    if r is None:
        return Reading(note="timed out")
    frames = sum(1 for _ in open(md5)) if os.path.exists(md5) else 0
    audio = os.path.getsize(wav) if os.path.exists(wav) else 0
    return Reading(frames, audio, r.stderr.decode(errors="replace").strip()[:300])


def gstreamer(path, frame_bytes, tmp):
    """GStreamer's avidemux: the buffers of each stream, written out raw."""
    v = os.path.join(tmp, "gst.video")
    a = os.path.join(tmp, "gst.audio")
    for f in (v, a):
        if os.path.exists(f):
            os.remove(f)
    pipe = ["gst-launch-1.0", "-q", "filesrc", "location=" + path, "!", "avidemux", "name=d",
            "d.video_0", "!", "queue", "!", "filesink", "location=" + v]
    # Without an audio stream the pad never comes; ask for it only when there is one.
    has_audio = b"01wb" in open(path, "rb").read(16384) or b"auds" in open(path, "rb").read(16384)
    if has_audio:
        pipe += ["d.audio_0", "!", "queue", "!", "filesink", "location=" + a]
    r = _run(pipe)
    if r is None:
        return Reading(note="timed out")
    vb = os.path.getsize(v) if os.path.exists(v) else 0
    ab = os.path.getsize(a) if os.path.exists(a) else 0
    return Reading(vb // frame_bytes if frame_bytes else None, ab,
                   (r.stdout + r.stderr).decode(errors="replace").strip()[:300])


def vlc(path, frame_bytes, tmp):
    """VLC's AVI demuxer: the elementary streams it passes on, remuxed
    unchanged into a file of raw streams for each."""
    v = os.path.join(tmp, "vlc.video")
    a = os.path.join(tmp, "vlc.audio")
    for f in (v, a):
        if os.path.exists(f):
            os.remove(f)
    sout = ("#duplicate{dst=std{access=file,mux=raw,dst=%s},select=video,"
            "dst=std{access=file,mux=raw,dst=%s},select=audio}" % (v, a))
    # VLC refuses to run as root; it runs as nobody, in a folder of its own,
    # on a link to the file there (the file's own folders may be closed to it).
    os.chmod(tmp, 0o777)
    if os.geteuid() == 0:
        linked = os.path.join(tmp, "vlc-input.avi")
        try:
            os.link(path, linked)
        except OSError:
            shutil.copyfile(path, linked)
        os.chmod(linked, 0o644)
        path = linked
    cmd = ["cvlc", "-q", "--no-interact", "--play-and-exit", "--demux", "avi", "--sout", sout, path]
    if os.geteuid() == 0:
        cmd = ["setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"] + cmd
    r = _run(cmd, env=dict(os.environ, HOME=tmp))
    if r is None:
        return Reading(note="timed out")
    vb = os.path.getsize(v) if os.path.exists(v) else 0
    ab = os.path.getsize(a) if os.path.exists(a) else 0
    if path.endswith("vlc-input.avi"):
        os.remove(path)
    return Reading(vb // frame_bytes if frame_bytes else None, ab,
                   r.stderr.decode(errors="replace").strip()[:300])


def mkvmerge(path, frame_bytes, tmp):
    """mkvmerge: the file remuxed into Matroska, its blocks extracted again."""
    mkv = os.path.join(tmp, "remux.mkv")
    if os.path.exists(mkv):
        os.remove(mkv)
    r = _run(["mkvmerge", "-q", "-o", mkv, path])
    if r is None:
        return Reading(note="timed out")
    if not os.path.exists(mkv):
        return Reading(0, 0, r.stdout.decode(errors="replace").strip()[:300])
    info = _run(["mkvmerge", "-J", mkv])
    tracks = json.loads(info.stdout.decode()).get("tracks", []) if info else []
    frames, audio = 0, 0
    for t in tracks:
        if t["type"] == "video":
            # One line a frame, after the format line, and the end of the last.
            ts = os.path.join(tmp, "mkv.timestamps")
            _run(["mkvextract", mkv, "timestamps_v2", "%d:%s" % (t["id"], ts)])
            if os.path.exists(ts):
                frames = max(0, sum(1 for _ in open(ts)) - 2)
        elif t["type"] == "audio":
            wav = os.path.join(tmp, "mkv.wav")
            _run(["mkvextract", "-q", mkv, "tracks", "%d:%s" % (t["id"], wav)])
            audio = _wav_data_bytes(wav)
    return Reading(frames, audio, r.stdout.decode(errors="replace").strip()[:300])


def _wav_data_bytes(path):
    """The size of the data chunk of a WAV file (0 when there is none)."""
    if not os.path.exists(path):
        return 0
    with open(path, "rb") as f:
        d = f.read()
    at = 12
    while at + 8 <= len(d):
        size = struct.unpack_from("<I", d, at + 4)[0]
        if d[at:at + 4] == b"data":
            return min(size, len(d) - at - 8)
        at += 8 + size + (size & 1)
    return 0


READERS = {"ffmpeg": ffmpeg, "mediainfo": mediainfo, "mplayer": mplayer,
           "vlc": vlc, "gstreamer": gstreamer, "mkvmerge": mkvmerge}
COMMANDS = {"ffmpeg": "ffmpeg", "mediainfo": "mediainfo", "mplayer": "mplayer",
            "vlc": "cvlc", "gstreamer": "gst-launch-1.0", "mkvmerge": "mkvmerge"}


def read_all(path, frame_bytes, names=None):
    out = {}
    tmp = tempfile.mkdtemp(prefix="readers-")
    try:
        for name in names or READERS:
            out[name] = READERS[name](path, frame_bytes, tmp)
    finally:
        shutil.rmtree(tmp, ignore_errors=True)
    return out

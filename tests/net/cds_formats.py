"""The formats beyond the first few, as a GUPnP control point and ffmpeg see
them: one small file of each (tests/media/fixtures) in the "Formats" folder,
each an item of the right class and MIME type whose res duration agrees
with ffprobe's over HTTP, and which ffmpeg decodes from the server to the
end without an error."""
import json
import re
import subprocess

from checklist import check

# (fixture, class, MIME type of the res, ffprobe's codec, tags: title, artist, album)
FILES = [
    ("tags.flac", "object.item.audioItem", "audio/flac", "flac", ("Tiny FLAC", "Band", "Small")),
    ("tags.ogg", "object.item.audioItem", "audio/ogg", "vorbis", ("Tiny Vorbis", "Band", "Small")),
    ("tags.opus", "object.item.audioItem", "audio/ogg", "opus", ("Tiny Opus", "Band", "Small")),
    ("tags_flac.oga", "object.item.audioItem", "audio/ogg", "flac", ("Tiny Ogg FLAC", "Band", "Small")),
    ("stereo.aac", "object.item.audioItem", "audio/vnd.dlna.adts", "aac", ("stereo.aac", None, "Formats")),
    ("avc_aac.ts", "object.item.videoItem", "video/mpeg", "h264", ("avc_aac.ts", None, "Formats")),
    ("mpeg2_ac3.m2ts", "object.item.videoItem", "video/vnd.dlna.mpeg-tts", "mpeg2video",
     ("mpeg2_ac3.m2ts", None, "Formats")),
    ("avc_aac.mkv", "object.item.videoItem", "video/x-matroska", "h264", ("Small MKV", None, "Formats")),
    ("small.webm", "object.item.videoItem", "video/webm", "vp9", ("Small WebM", None, "Formats")),
    ("small.avi", "object.item.videoItem", "video/x-msvideo", "mpeg4", ("Small AVI", None, "Formats")),
    ("small.mov", "object.item.videoItem", "video/quicktime", "h264", ("Small movie", None, "Formats")),
]


def seconds(text):
    h, m, s = text.split(":")
    return int(h) * 3600 + int(m) * 60 + float(s)


def ffprobe(url):
    out = subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration:stream=codec_name", "-of",
                          "json", url], capture_output=True, text=True, timeout=60)
    if out.returncode != 0:
        return None, None
    info = json.loads(out.stdout)
    codecs = [s.get("codec_name") for s in info.get("streams", [])]
    return codecs, float(info.get("format", {}).get("duration", "nan"))


def check_formats(browse, objects, sizes):
    """browse(id) gives the DIDL-Lite of BrowseMetadata; objects as walked;
    sizes: the fixture name of each file size in the folder (all differ)."""
    items = {}
    for o in objects.values():
        if not o["container"] and not o["ref"] and o["res"]:
            name = sizes.get(o["res"][0][2])
            if name:
                items[name] = o
    for name, upnp_class, mime, codec, (title, artist, album) in FILES:
        o = items.get(name)
        check(f"{name} is an item", o is not None)
        if o is None:
            continue
        url = o["res"][0][0]
        didl = browse(o["id"])
        res = re.search(r'<res([^>]*)>', didl)
        attrs = res.group(1) if res else ""
        pinfo = re.search(r'protocolInfo="([^"]*)"', attrs)
        duration = re.search(r'duration="([^"]*)"', attrs)
        check(f"{name}: class {upnp_class}", o["class"] == upnp_class, o["class"])
        check(f"{name}: MIME type {mime}", pinfo and pinfo.group(1).split(":")[2] == mime,
              pinfo and pinfo.group(1))
        check(f"{name}: title, artist and album from its tags", o["title"] == title
              and (artist is None or f"<upnp:artist>{artist}</upnp:artist>" in didl)
              and f"<upnp:album>{album}</upnp:album>" in didl, didl[:400])
        codecs, probed = ffprobe(url)
        check(f"{name}: ffprobe reads it over HTTP as {codec}", codecs and codec in codecs, codecs)
        check(f"{name}: the res duration is ffprobe's within 0.1 s", duration and probed is not None
              and abs(seconds(duration.group(1)) - probed) <= 0.1, (duration and duration.group(1), probed))
        played = subprocess.run(["ffmpeg", "-nostdin", "-v", "error", "-i", url, "-f", "null", "-"],
                                capture_output=True, text=True, timeout=60)
        check(f"{name}: ffmpeg plays it from the server to the end", played.returncode == 0 and not played.stderr,
              played.stderr[-300:])

#!/usr/bin/python3
"""Writes a small media library for the ContentDirectory tests into a folder:
MP3 files with ID3 titles and artists (with "&", "<", quotes and non-ASCII
text),
WAVE files, PNG pictures, a subfolder, a "TV" folder from the media test
files (a video with a sidecar subtitle, a JPEG photo, an MP3 with an
embedded cover), a "Formats" folder of one file of each further format, and
optionally a folder of many children for the load
benchmark, or a second folder of the same name (SECOND, to be published
too) with a song, a song beside it outside both, and a playlist in FOLDER
that names them and the first folder's files.

usage: cds_media.py FOLDER [--many N] [--second SECOND]"""
import os
import shutil
import struct
import sys
import zlib

# (file name, ID3 title, ID3 artist)
SONGS = [
    ("tom.mp3", "Tom & Jerry <Live>", "Hanna & Barbera"),
    ("cafe.mp3", "Caf\u00e9 del Mar", "Jos\u00e9 Padilla"),
    ("zebra.mp3", "Zebra", 'The "Quoted" Band'),
    ("apple.mp3", "apple", 'The "Quoted" Band'),
]
PICTURES = ["Sunset.png", "beach <2>.png"]
FIXTURES = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "media", "fixtures")
# (file in the media test files, name in the TV folder)
TV = [("avc_bl12.mp4", "film.mp4"), ("photo_64x48.jpg", "photo.jpg"), ("apic.mp3", "cover song.mp3")]
# Files of the formats beyond the first few, from the media test files too.
FORMATS = ["tags.flac", "tags.ogg", "tags.opus", "tags_flac.oga", "stereo.aac", "avc_aac.ts", "mpeg2_ac3.m2ts",
           "avc_aac.mkv", "small.webm", "small.avi", "small.mov"]
SUBTITLE = b"1\r\n00:00:00,500 --> 00:00:01,500\r\nHello & <welcome>\r\n"
SOUNDS = ["Alarm & Bell.wav", "\u00e9t\u00e9.wav"]
# The song of the second folder, and the one outside the published folders.
SECOND_SONG = ("other.mp3", "Second Song", "Second Band")
OUTSIDE_SONG = ("gone.mp3", "Gone", "Second Band")
# FOLDER/mix.m3u, line by line: (entry, its #EXTINF title or None, the title
# of the item it names, None when the entry is left out: outside the
# published folders or no media).
PLAYLIST = [
    ("zebra.mp3", "Zebra (live)", "Zebra"),
    ("{outside}/gone.mp3", "Gone", None),
    ("/etc/hostname", None, None),
    ("Sub Folder/Sunset.png", None, "Sunset.png"),
    ("{second}/other.mp3", "Caf\u00e9 encore", "Second Song"),
    ("apple.mp3", None, "apple"),
]


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def id3v24(frames):
    body = b""
    for ident, text in frames:
        data = b"\x03" + text.encode("utf-8")
        body += ident.encode() + syncsafe(len(data)) + b"\x00\x00" + data
    return b"ID3\x04\x00\x00" + syncsafe(len(body)) + body


def mp3(title, artist, frames=40):
    # MPEG-1 layer III, 128 kbit/s, 44100 Hz, stereo: 417-byte frames.
    frame = b"\xff\xfb\x90\x00" + bytes((i * 7) & 0xFF for i in range(413))
    return id3v24([("TIT2", title), ("TPE1", artist)]) + frame * frames


def wav(seconds=1, rate=8000):
    pcm = bytes((i * 13) & 0xFF for i in range(rate * 2 * seconds))
    fmt = struct.pack("<HHIIHH", 1, 1, rate, rate * 2, 2, 16)
    chunks = b"fmt " + struct.pack("<I", len(fmt)) + fmt + b"data" + struct.pack("<I", len(pcm)) + pcm
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def png(width=16, height=8):
    def chunk(kind, data):
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data) & 0xFFFFFFFF)

    rows = b"".join(b"\x00" + bytes((x * 16 + y) & 0xFF for x in range(width * 3)) for y in range(height))
    return (b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0)) +
            chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b""))


def write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def main():
    folder = sys.argv[1]
    sub = os.path.join(folder, "Sub Folder")
    os.makedirs(sub, exist_ok=True)
    for name, title, artist in SONGS:
        write(os.path.join(folder, name), mp3(title, artist))
    for name in PICTURES:
        write(os.path.join(sub, name), png())
    for name in SOUNDS:
        write(os.path.join(folder, name), wav())
    tv = os.path.join(folder, "TV")
    os.makedirs(tv, exist_ok=True)
    for source, name in TV:
        shutil.copyfile(os.path.join(FIXTURES, source), os.path.join(tv, name))
    write(os.path.join(tv, "film.srt"), SUBTITLE)
    formats = os.path.join(folder, "Formats")
    os.makedirs(formats, exist_ok=True)
    for name in FORMATS:
        shutil.copyfile(os.path.join(FIXTURES, name), os.path.join(formats, name))
    if "--second" in sys.argv:
        second = sys.argv[sys.argv.index("--second") + 1]
        outside = os.path.dirname(second)
        os.makedirs(second, exist_ok=True)
        for where, (name, title, artist) in ((second, SECOND_SONG), (outside, OUTSIDE_SONG)):
            write(os.path.join(where, name), mp3(title, artist))
        lines = ["#EXTM3U"]
        for entry, title, _item in PLAYLIST:
            if title:
                lines.append(f"#EXTINF:2,{title}")
            lines.append(entry.format(second=second, outside=outside))
        write(os.path.join(folder, "mix.m3u"), ("\n".join(lines) + "\n").encode("utf-8"))
    if "--many" in sys.argv:
        n = int(sys.argv[sys.argv.index("--many") + 1])
        many = os.path.join(folder, "Many")
        os.makedirs(many, exist_ok=True)
        for i in range(n):
            write(os.path.join(many, "pic%04d.png" % i), png(4, 4))


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""Writes the media corpus of the end-to-end benchmark into a folder.

Samples are encoded once with ffmpeg into SAMPLES (kept between runs when it
is a cache folder) and copied into the tree; every MP3 copy gets an ID3 tag
of its own (title, artist, album, genre, track, year), so the servers index
many artists, albums and genres.

The mixed tree (2000 files):
  Music/Artist NN/Album M/    950 tagged MP3s (38 artists, 5 albums each)
  Flat/                       600 tagged MP3s in one folder
  Video/                      100 MP4, 50 WMV, 50 MPEG-2 TS
  Audio/                      60 WMA, 40 WAV
  Pictures/                   40 PNG, 30 GIF, 30 BMP, 49 JPEG
  Big/big.mpg                 a 1 GiB MPEG-2 program stream (sparse middle)
The big tree (--big, 100,000 files, or --big --tracks N): Library/NNN/
folders of 1000 small tagged MP3s (2 KiB of audio each).
The photo tree (--photos): Flat/ with 100 tagged MP3s, and Photos/ with 12
copies of an 8192 x 8192 progressive JPEG (made once with python3-PIL into
SAMPLES), whose reduced copies are not made before a client asks.

usage: corpus.py SAMPLES FOLDER [--big [--tracks N] | --photos]
Prints the number of files written."""
import os
import shutil
import subprocess
import sys

GENRES = ["Rock", "Jazz", "Blues", "Classical", "Pop", "Folk", "Electronic", "Hip-Hop", "Reggae", "Soul",
          "Country", "Metal"]
BIG_SIZE = 1 << 30

# name: ffmpeg arguments after the inputs
SAMPLES = {
    "tone.mp3": ["-f", "lavfi", "-i", "sine=frequency=440:duration=3", "-c:a", "libmp3lame", "-b:a", "64k"],
    "clip.mp4": ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                 "sine=duration=2", "-c:v", "libx264", "-preset", "ultrafast", "-pix_fmt", "yuv420p", "-c:a",
                 "aac", "-shortest"],
    "clip.wmv": ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                 "sine=duration=2", "-c:v", "wmv2", "-c:a", "wmav2", "-shortest"],
    "clip.ts": ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=25:duration=2", "-f", "lavfi", "-i",
                "sine=duration=2", "-c:v", "mpeg2video", "-c:a", "mp2", "-shortest", "-f", "mpegts"],
    "long.mpg": ["-f", "lavfi", "-i", "testsrc=size=720x576:rate=25:duration=60", "-f", "lavfi", "-i",
                 "sine=duration=60:sample_rate=48000", "-c:v", "mpeg2video", "-b:v", "4M", "-c:a", "mp2", "-ar",
                 "48000", "-shortest", "-f", "vob"],
    "tone.wma": ["-f", "lavfi", "-i", "sine=frequency=330:duration=3", "-c:a", "wmav2", "-b:a", "64k"],
    "tone.wav": ["-f", "lavfi", "-i", "sine=frequency=550:duration=1", "-c:a", "pcm_s16le"],
    "pic.png": ["-f", "lavfi", "-i", "testsrc=size=640x480", "-frames:v", "1"],
    "pic.gif": ["-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1"],
    "pic.bmp": ["-f", "lavfi", "-i", "testsrc=size=320x240", "-frames:v", "1"],
    "pic.jpg": ["-f", "lavfi", "-i", "testsrc=size=1280x720", "-frames:v", "1", "-q:v", "4"],
}


def encode(samples):
    os.makedirs(samples, exist_ok=True)
    for name, args in SAMPLES.items():
        path = os.path.join(samples, name)
        if os.path.exists(path):
            continue
        subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y"] + args + [path + ".part." +
                       name.rsplit(".", 1)[1]], check=True)
        os.rename(path + ".part." + name.rsplit(".", 1)[1], path)


def syncsafe(n):
    return bytes([(n >> 21) & 0x7F, (n >> 14) & 0x7F, (n >> 7) & 0x7F, n & 0x7F])


def id3v23(tags):
    body = b""
    for ident, text in tags:
        data = b"\x01" + b"\xff\xfe" + text.encode("utf-16-le")
        body += ident.encode() + len(data).to_bytes(4, "big") + b"\0\0" + data
    return b"ID3\x03\x00\x00" + syncsafe(len(body)) + body


def strip_id3(data):
    if data[:3] == b"ID3":
        size = (data[6] << 21) | (data[7] << 14) | (data[8] << 7) | data[9]
        return data[10 + size:]
    return data


def write_mp3(path, audio, n, title):
    artist = n // 25
    album = n // 5
    tags = [("TIT2", title), ("TPE1", "Artist %02d" % artist), ("TALB", "Album %03d" % album),
            ("TCON", GENRES[album % len(GENRES)]), ("TRCK", str(n % 5 + 1)), ("TYER", str(1970 + album % 50))]
    with open(path, "wb") as f:
        f.write(id3v23(tags) + audio)


def copies(samples, folder, sample, count, stem):
    os.makedirs(folder, exist_ok=True)
    ext = sample.rsplit(".", 1)[1]
    for i in range(count):
        shutil.copyfile(os.path.join(samples, sample), os.path.join(folder, "%s %03d.%s" % (stem, i, ext)))
    return count


def mixed(samples, root):
    with open(os.path.join(samples, "tone.mp3"), "rb") as f:
        audio = strip_id3(f.read())
    n = 0
    for i in range(950):
        folder = os.path.join(root, "Music", "Artist %02d" % (i // 25), "Album %d" % (i // 5 % 5))
        os.makedirs(folder, exist_ok=True)
        write_mp3(os.path.join(folder, "%02d Song %d.mp3" % (i % 5 + 1, i)), audio, i, "Song %d" % i)
        n += 1
    os.makedirs(os.path.join(root, "Flat"), exist_ok=True)
    for i in range(600):
        write_mp3(os.path.join(root, "Flat", "Track %03d.mp3" % i), audio, 950 + i, "Track %03d" % i)
        n += 1
    n += copies(samples, os.path.join(root, "Video"), "clip.mp4", 100, "Clip")
    n += copies(samples, os.path.join(root, "Video"), "clip.wmv", 50, "Movie")
    n += copies(samples, os.path.join(root, "Video"), "clip.ts", 50, "Recording")
    n += copies(samples, os.path.join(root, "Audio"), "tone.wma", 60, "Tone")
    n += copies(samples, os.path.join(root, "Audio"), "tone.wav", 40, "Sound")
    n += copies(samples, os.path.join(root, "Pictures"), "pic.png", 40, "Picture")
    n += copies(samples, os.path.join(root, "Pictures"), "pic.gif", 30, "Animation")
    n += copies(samples, os.path.join(root, "Pictures"), "pic.bmp", 30, "Bitmap")
    n += copies(samples, os.path.join(root, "Pictures"), "pic.jpg", 49, "Photo")
    # A real stream at the start and at the end (what the servers probe for
    # the format and the duration), a hole between: reads of it cost no
    # disk, so the servers are compared, not the disk.
    os.makedirs(os.path.join(root, "Big"), exist_ok=True)
    with open(os.path.join(samples, "long.mpg"), "rb") as f:
        stream = f.read()
    with open(os.path.join(root, "Big", "big.mpg"), "wb") as f:
        f.write(stream)
        f.truncate(BIG_SIZE)
        f.seek(BIG_SIZE - len(stream) // 2048 * 2048)
        f.write(stream[:len(stream) // 2048 * 2048])
    return n + 1


def big_tree(samples, root, tracks):
    with open(os.path.join(samples, "tone.mp3"), "rb") as f:
        audio = strip_id3(f.read())
    # The first 2 KiB of the sample (about ten frames): the least that every
    # server indexes as an MP3.
    frame = audio[:2048]
    for i in range(tracks):
        folder = os.path.join(root, "Library", "%03d" % (i // 1000))
        if i % 1000 == 0:
            os.makedirs(folder, exist_ok=True)
        write_mp3(os.path.join(folder, "%05d.mp3" % i), frame, i, "Title %05d" % i)
    return tracks


PHOTO_SIDE = 8192
PHOTOS = 12


def big_photo(samples):
    """An 8192 x 8192 progressive JPEG of smooth gradients and noise, made once."""
    path = os.path.join(samples, "big_photo.jpg")
    if not os.path.exists(path):
        from PIL import Image
        side = (PHOTO_SIDE, PHOTO_SIDE)
        red = Image.linear_gradient("L").resize(side)
        green = red.rotate(90)
        blue = Image.effect_noise((PHOTO_SIDE // 8, PHOTO_SIDE // 8), 48).resize(side)
        Image.merge("RGB", (red, green, blue)).save(path + ".part", "JPEG", quality=85, progressive=True)
        os.rename(path + ".part", path)
    return path


def photo_tree(samples, root):
    with open(os.path.join(samples, "tone.mp3"), "rb") as f:
        audio = strip_id3(f.read())
    os.makedirs(os.path.join(root, "Flat"), exist_ok=True)
    for i in range(100):
        write_mp3(os.path.join(root, "Flat", "Track %03d.mp3" % i), audio, i, "Track %03d" % i)
    os.makedirs(os.path.join(root, "Photos"), exist_ok=True)
    photo = big_photo(samples)
    for i in range(PHOTOS):
        shutil.copyfile(photo, os.path.join(root, "Photos", "Photo %02d.jpg" % i))
    return 100 + PHOTOS


def main():
    argv = sys.argv[1:]
    tracks = 100000
    if "--tracks" in argv:
        at = argv.index("--tracks")
        tracks = int(argv[at + 1])
        del argv[at:at + 2]
    args = [a for a in argv if not a.startswith("--")]
    if len(args) != 2:
        sys.exit(__doc__)
    samples, root = args
    encode(samples)
    os.makedirs(root, exist_ok=True)
    if "--big" in argv:
        print(big_tree(samples, root, tracks))
    elif "--photos" in argv:
        print(photo_tree(samples, root))
    else:
        print(mixed(samples, root))


main()

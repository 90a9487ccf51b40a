#!/usr/bin/env bash
# Makes a folder of small real media with ffmpeg, every file with its own
# bytes: a JPEG, a PNG, a BMP, a song, a WAV, a video; plus one more song outside
# the folder for the test to add later.
#   dms_e2e_media.sh FOLDER EXTRA_FILE
set -eu
dir=$1 extra=$2
mkdir -p "$dir/Photos" "$dir/Music/Album" "$dir/Video"
ff() { ffmpeg -nostdin -loglevel error -y "$@"; }
ff -f lavfi -i color=c=red:s=160x120 -frames:v 1 "$dir/Photos/red.jpg"
ff -f lavfi -i color=c=blue:s=64x64 -frames:v 1 "$dir/Photos/blue.png"
ff -f lavfi -i color=c=green:s=32x24 -frames:v 1 "$dir/Photos/green.bmp"
ff -f lavfi -i sine=f=440:d=2 -c:a libmp3lame -b:a 128k -metadata title="Tone A" -metadata artist="Test Artist" \
    -metadata album="Test Album" "$dir/Music/Album/tone-a.mp3"
ff -f lavfi -i sine=f=660:d=1 -ar 44100 -ac 2 "$dir/Music/tone-b.wav"
ff -f lavfi -i testsrc=s=320x240:r=25:d=2 -f lavfi -i sine=f=330:d=2 -pix_fmt yuv420p -c:v libx264 -c:a aac \
    -shortest "$dir/Video/clip.mp4"
ff -f lavfi -i sine=f=880:d=1 -c:a libmp3lame -b:a 128k -metadata title="Added Later" "$extra"

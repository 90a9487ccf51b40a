#!/usr/bin/env bash
# Cross-check of the container handlers against third-party readers (not run
# in CI): makes a set of files with ffmpeg and prints, per file, the class,
# MIME type, profile, duration, picture size, audio rate and channels and
# title that `dmsd --probe` reports next to what gupnp-dlna-info
# (gupnp-dlna-tools) and ffprobe report, and a verdict: "ok" when the file
# is an item, the durations are within 0.1 s, the sizes, rates, channels and
# titles are ffprobe's and the profile is gupnp-dlna-info's; otherwise what
# differs.
#   tests/media/crosscheck.sh [path/to/dmsd]
# Needs ffmpeg, ffprobe, gupnp-dlna-info and the GStreamer plugins it uses
# (gstreamer1.0-plugins-base/-good/-bad, gstreamer1.0-libav).
set -euo pipefail
cd "$(dirname "$0")/../.."
dmsd="${1:-build/dmsd}"
for tool in ffmpeg ffprobe gupnp-dlna-info "$dmsd"; do
  command -v "$tool" >/dev/null || { echo "crosscheck: $tool not found" >&2; exit 2; }
done
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

make() {  # name, ffmpeg arguments...
  local name="$1"
  shift
  ffmpeg -v error -y "$@" "$work/$name"
}
video() { echo -f lavfi -i "testsrc=size=$1:rate=$2:duration=$3"; }
audio() { echo -f lavfi -i "sine=frequency=440:sample_rate=$1:duration=$2"; }

# shellcheck disable=SC2046
{
  make avc_bl_l12_cif15.mp4 $(video 352x288 15 4) $(audio 44100 4) -pix_fmt yuv420p -c:v libx264 \
    -profile:v baseline -level 1.2 -b:v 250k -c:a aac -b:a 64k
  make avc_bl_l20_cif30.mp4 $(video 352x288 30 4) $(audio 44100 4) -pix_fmt yuv420p -c:v libx264 \
    -profile:v baseline -level 2.0 -b:v 800k -c:a aac -b:a 96k
  make avc_mp_l30_sd.mp4 $(video 720x576 25 4) $(audio 48000 4) -pix_fmt yuv420p -c:v libx264 \
    -profile:v main -level 3.0 -b:v 1500k -c:a aac -b:a 128k
  make avc_mp_l41_hd.mp4 $(video 1280x720 25 4) $(audio 48000 4) -pix_fmt yuv420p -c:v libx264 \
    -profile:v main -level 4.1 -b:v 3M -c:a aac -b:a 128k
  make aac_lc_128k.m4a $(audio 44100 5) -c:a aac -b:a 128k
  make aac_lc_400k.m4a $(audio 48000 5) -c:a aac -b:a 400k
  make mpeg4p2_sp.mp4 $(video 352x288 15 4) $(audio 44100 4) -c:v mpeg4 -b:v 300k -c:a aac -b:a 64k
  make h263_aac.3gp $(video 176x144 15 4) $(audio 8000 4) -c:v h263 -b:v 64k -c:a aac -ac 1 -b:a 24k
  make wmav2_128k.wma $(audio 44100 4) -c:a wmav2 -b:a 128k
  make wmav2_256k.wma $(audio 44100 4) -c:a wmav2 -b:a 256k
  make wmv2_640x480.wmv $(video 640x480 25 3) $(audio 44100 3) -c:v wmv2 -b:v 2M -c:a wmav2 -b:a 128k
  make wmv1_176x144.wmv $(video 176x144 15 3) $(audio 22050 3) -c:v wmv1 -b:v 64k -c:a wmav1 -b:a 32k
  make ps_pal_mp2.mpg $(video 720x576 25 4) $(audio 48000 4) -c:v mpeg2video -b:v 2M -c:a mp2 -f vob
  make ps_ntsc_ac3.mpg $(video 720x480 30000/1001 4) $(audio 48000 4) -c:v mpeg2video -b:v 2M -c:a ac3 -f vob
  make ts_HN_1080_ac3.mpg $(video 1920x1080 30000/1001 3) $(audio 48000 3) -c:v mpeg2video -b:v 4M -c:a ac3 \
    -f mpegts
  make ts_SE_576_mp2.mpg $(video 720x576 25 3) $(audio 48000 3) -c:v mpeg2video -b:v 2M -c:a mp2 -f mpegts
  for size in 160x120 161x120 640x480 480x640 641x480 1024x768 768x1024 1025x768; do
    make "photo_$size.jpg" -f lavfi -i "testsrc=size=$size:rate=1" -frames:v 1
  done
  tags=(-metadata title="Cross Check" -metadata artist="Some Band" -metadata album="Matrix" -metadata date=2004-05-06)
  make flac_44k_stereo.flac $(audio 44100 4) -ac 2 -c:a flac "${tags[@]}"
  make flac_96k_s24.flac $(audio 96000 3) -c:a flac -sample_fmt s32 -bits_per_raw_sample 24 "${tags[@]}"
  make vorbis_44k_stereo.ogg $(audio 44100 4) -ac 2 -c:a libvorbis "${tags[@]}"
  make vorbis_22k_mono.oga $(audio 22050 4) -c:a libvorbis "${tags[@]}"
  make flac_in_ogg_48k.oga $(audio 48000 4) -c:a flac -f ogg "${tags[@]}"
  make opus_48k_mono.opus $(audio 48000 4) -c:a libopus "${tags[@]}"
  make opus_44k_stereo.opus $(audio 44100 5) -ac 2 -c:a libopus -b:a 96k "${tags[@]}"
  make aac_lc_44k_128k.aac $(audio 44100 5) -ac 2 -c:a aac -b:a 128k
  make aac_lc_48k_400k.aac $(audio 48000 5) -ac 2 -c:a aac -b:a 400k
  make aac_lc_48k_6ch.aac -f lavfi -i "sine=frequency=440:sample_rate=48000:duration=4" \
    -af "aformat=channel_layouts=5.1" -c:a aac -b:a 384k
  vtags=(-metadata title="Cross Check")
  make avc_mp_sd_aac.ts $(video 720x576 25 3) $(audio 48000 3) -pix_fmt yuv420p -c:v libx264 -profile:v main \
    -level 3.0 -c:a aac -ac 2 "${vtags[@]}"
  make avc_hp_hd_ac3.ts $(video 1920x1080 25 3) $(audio 48000 3) -pix_fmt yuv420p -c:v libx264 -profile:v high \
    -level 4.0 -c:a ac3 -ac 6 "${vtags[@]}"
  make avc_bl_cif_mp3.ts $(video 352x288 25 3) $(audio 44100 3) -pix_fmt yuv420p -c:v libx264 \
    -profile:v baseline -level 2.0 -c:a libmp3lame "${vtags[@]}"
  make avc_mp_hd_aac.m2ts $(video 1280x720 25 3) $(audio 48000 3) -pix_fmt yuv420p -c:v libx264 -profile:v main \
    -level 4.0 -c:a aac -ac 2 -mpegts_m2ts_mode 1 "${vtags[@]}"
  make mpeg2_sd_ac3.mts $(video 720x576 25 3) $(audio 48000 3) -c:v mpeg2video -b:v 3M -c:a ac3 \
    -mpegts_m2ts_mode 1 -f mpegts "${vtags[@]}"
  make hevc_aac.ts $(video 1280x720 25 3) $(audio 48000 3) -pix_fmt yuv420p -c:v libx265 -c:a aac "${vtags[@]}"
  make avc_aac_720p.mkv $(video 1280x720 25 3) $(audio 48000 3) -pix_fmt yuv420p -c:v libx264 -c:a aac \
    "${vtags[@]}"
  make avc_ac3_1080p.mkv $(video 1920x1080 24 3) $(audio 48000 3) -pix_fmt yuv420p -c:v libx264 -c:a ac3 -ac 6 \
    "${vtags[@]}"
  make hevc_opus.mkv $(video 640x360 30 3) $(audio 48000 3) -pix_fmt yuv420p -c:v libx265 -c:a libopus \
    "${vtags[@]}"
  make vorbis_only.mka $(audio 44100 3) -c:a libvorbis "${vtags[@]}"
  make vp9_opus.webm $(video 640x360 30 3) $(audio 48000 3) -c:v libvpx-vp9 -b:v 300k -c:a libopus "${vtags[@]}"
  make vp8_vorbis.webm $(video 320x240 25 3) $(audio 44100 3) -c:v libvpx -b:v 300k -c:a libvorbis "${vtags[@]}"
  make mpeg4_mp3.avi $(video 640x480 25 3) $(audio 44100 3) -c:v mpeg4 -b:v 1M -c:a libmp3lame "${vtags[@]}"
  make xvid_ac3.divx $(video 720x400 24 3) $(audio 48000 3) -c:v mpeg4 -vtag XVID -b:v 1M -c:a ac3 -f avi "${vtags[@]}"
  make h264_pcm.avi $(video 320x240 30 3) $(audio 22050 3) -pix_fmt yuv420p -c:v libx264 -c:a pcm_s16le \
    "${vtags[@]}"
  make avc_aac.mov $(video 1280x720 30 3) $(audio 48000 3) -pix_fmt yuv420p -c:v libx264 -c:a aac "${vtags[@]}"
  make mjpeg_pcm.mov $(video 640x480 25 3) $(audio 44100 3) -c:v mjpeg -c:a pcm_s16le "${vtags[@]}"
  make avc_bl_l3_sd.m4v $(video 640x360 25 3) $(audio 48000 3) -pix_fmt yuv420p -c:v libx264 \
    -profile:v baseline -level 3.0 -c:a aac "${vtags[@]}"
  make avc_mp_l31_720p.mp4 $(video 1280x720 25 3) $(audio 48000 3) -pix_fmt yuv420p -c:v libx264 \
    -profile:v main -level 3.1 -c:a aac "${vtags[@]}"
  make avc_mp_sd_ac3.mp4 $(video 720x576 25 3) $(audio 48000 3) -pix_fmt yuv420p -c:v libx264 -profile:v main \
    -level 3.0 -c:a ac3 -ac 6 "${vtags[@]}"
  make ts_HN_1080_ac3.tts $(video 1920x1080 30000/1001 3) $(audio 48000 3) -c:v mpeg2video -b:v 4M -c:a ac3 \
    -f mpegts -mpegts_m2ts_mode 1
}

field() { sed -n "s/^  $1: //p" | sed -n 1p; }
# The first value of a stream entry (ffprobe repeats a transport stream's under its program).
probe() { ffprobe -v error -select_streams "$2" -show_entries "$3" -of csv=p=0:s=x "$1" | grep -m1 -o '^[0-9x]*[0-9]' || true; }
printf '| file | class | MIME | profile | gupnp-dlna-info | s: ours / ffprobe | size | rate, channels | title | verdict |\n'
printf '|---|---|---|---|---|---|---|---|---|---|\n'
for f in "$work"/*; do
  name=$(basename "$f")
  ours=$("$dmsd" --probe "$f" 2>/dev/null || true)
  class=$(echo "$ours" | field class | sed 's/object\.item\.//; s/ (.*//')
  profile=$(echo "$ours" | field profile)
  mime=$(echo "$ours" | field mime)
  dur=$(echo "$ours" | field duration | cut -d' ' -f1)
  size=$(echo "$ours" | field video)
  [ -n "$size" ] || size=$(echo "$ours" | field image)
  rate=$(echo "$ours" | field 'sample rate')
  channels=$(echo "$ours" | field channels)
  title=$(echo "$ours" | field title)
  g=$(timeout 60 gupnp-dlna-info "file://$f" 2>/dev/null || true)
  gprofile=$(echo "$g" | sed -n 's/^Profile Name: //p')
  fdur=$(ffprobe -v error -show_entries format=duration -of csv=p=0 "$f")
  fsize=$(probe "$f" v:0 stream=width,height)
  frate=$(probe "$f" a:0 stream=sample_rate)
  fchannels=$(probe "$f" a:0 stream=channels)
  ftitle=$(ffprobe -v error -show_entries format_tags=title -of csv=p=0 "$f" | sed -n 1p)
  # Ogg keeps its comments with the stream.
  [ -n "$ftitle" ] || ftitle=$(probe "$f" a:0 stream_tags=title)
  verdict=""
  [ "$(echo "$ours" | field result)" = ok ] || verdict+="not an item; "
  if [ -n "$dur" ] && [ -n "$fdur" ] && [ "$fdur" != N/A ]; then
    awk -v a="$dur" -v b="$fdur" 'BEGIN { d = a - b; exit !(d > 0.1 || d < -0.1) }' && verdict+="duration; "
  fi
  case "$name" in *.jpg) fsize="$size" ;; esac  # ffprobe's picture size is the JPEG's own
  [ "$size" = "$fsize" ] || verdict+="size; "
  [ -z "$frate" ] || [ "$rate" = "$frate" ] || verdict+="rate; "
  [ -z "$fchannels" ] || [ -z "$channels" ] || [ "$channels" = "$fchannels" ] || verdict+="channels; "
  [ "$title" = "$ftitle" ] || verdict+="title; "
  [ "$profile" = "$gprofile" ] || verdict+="profile; "
  printf '| %s | %s | %s | %s | %s | %s / %.3f | %s | %s | %s | %s |\n' "$name" "${class:--}" "${mime:--}" \
    "${profile:--}" "${gprofile:--}" "${dur:--}" "${fdur:-0}" "${size:--}" "${rate:--} Hz, ${channels:--}" \
    "${title:--}" "${verdict:-ok}"
done

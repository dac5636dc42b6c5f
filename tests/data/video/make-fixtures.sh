#!/usr/bin/env bash
# Regenerates the video fixtures: each clip as the encoder wrote it (Annex B, or concatenated
# JPEG files), the RTP packets GStreamer's payloader made of it (RFC 4571 framing: 16-bit
# length, then the packet; taken by tests/peers/capture_rtp.py), and ffmpeg's per-frame MD5
# of the clip decoded in presentation order. Needs GStreamer (plugins good, bad and ugly,
# Python bindings) and ffmpeg.
set -euo pipefail
cd "$(dirname "$0")"

rtp() { # name, encoder chain, caps, payloader, source
  local name=$1 encoder=$2 caps=$3 payloader=$4 source=$5
  /usr/bin/python3 ../../peers/capture_rtp.py "$name.rtp" \
    "$source ! $encoder ! $caps ! tee name=t t. ! queue ! filesink location=$name.es t. ! queue ! $payloader"
}

# H.264, one slice per picture, B-frames (reordering), an IDR every 15 pictures, small MTU so
# that most pictures travel as FU-A; RTP timestamps start just before the 32-bit wrap.
rtp h264-bframes \
  "x264enc threads=1 bframes=2 b-adapt=false key-int-max=15 speed-preset=faster" \
  "video/x-h264,stream-format=byte-stream,alignment=au,profile=main" \
  "rtph264pay mtu=300 config-interval=-1 timestamp-offset=4294960000 seqnum-offset=0" \
  "videotestsrc num-buffers=30 pattern=ball ! video/x-raw,format=I420,width=160,height=120,framerate=30/1"

# H.264 the way GStreamer's low-latency preset makes it: sliced threads (several slices per
# picture) and SPS/PPS repeated before every IDR slice inside one access unit. Sliced threads
# make a slightly different stream on every run: regenerate all three files together.
rtp h264-sliced \
  "x264enc tune=zerolatency threads=4 sliced-threads=true key-int-max=10 speed-preset=veryfast bitrate=400" \
  "video/x-h264,stream-format=byte-stream,alignment=au" \
  "rtph264pay mtu=500 config-interval=-1 seqnum-offset=0 timestamp-offset=0" \
  "videotestsrc num-buffers=16 pattern=ball ! video/x-raw,format=I420,width=320,height=180,framerate=25/1"

# H.264 with one key frame and then 169 predicted pictures, for the decoder's key-frame wait.
rtp h264-longgop \
  "x264enc threads=1 bframes=0 key-int-max=1000 speed-preset=ultrafast bitrate=24" \
  "video/x-h264,stream-format=byte-stream,alignment=au" \
  "rtph264pay config-interval=-1 seqnum-offset=0 timestamp-offset=0" \
  "videotestsrc num-buffers=170 pattern=ball ! video/x-raw,format=I420,width=64,height=64,framerate=30/1"

# HEVC with B-frames, fragmentation units and aggregation packets.
rtp hevc \
  "x265enc key-int-max=15 speed-preset=faster option-string=bframes=2:repeat-headers=1" \
  "video/x-h265,stream-format=byte-stream,alignment=au" \
  "rtph265pay mtu=300 config-interval=-1 seqnum-offset=0 timestamp-offset=0" \
  "videotestsrc num-buffers=30 pattern=ball ! video/x-raw,format=I420,width=160,height=120,framerate=30/1"

# Motion-JPEG 4:2:0 (RTP JPEG type 1) and 4:2:2 (type 0), in-band tables, several packets per picture.
rtp jpeg420 "jpegenc quality=80" "image/jpeg" "rtpjpegpay mtu=400 seqnum-offset=0 timestamp-offset=0" \
  "videotestsrc num-buffers=8 pattern=ball ! video/x-raw,format=I420,width=176,height=144,framerate=10/1"
rtp jpeg422 "jpegenc quality=60" "image/jpeg" "rtpjpegpay mtu=400 seqnum-offset=0 timestamp-offset=0" \
  "videotestsrc num-buffers=8 pattern=smpte ! video/x-raw,format=Y42B,width=176,height=144,framerate=10/1"

md5() { # name, demuxer
  ffmpeg -v error -threads 1 -f "$2" -i "$1.es" -fps_mode passthrough -f framemd5 - | grep -v '^#' >"$1.framemd5"
}
md5 h264-bframes h264
md5 h264-sliced h264
md5 h264-longgop h264
md5 hevc hevc
md5 jpeg420 mjpeg
md5 jpeg422 mjpeg
ls -l

#!/bin/sh
# Makes the captured RTP audio streams the audio tests feed: three seconds of a 1 kHz tone at
# volume 0.5 from GStreamer's encoders and payloaders, framed as RFC 4571 (a 16-bit length
# before each RTP packet). The AAC streams' "config" (the fmtp value) is printed and kept in
# <name>.config.
set -eu
cd "$(dirname "$0")"
tone="audiotestsrc freq=1000 volume=0.5 num-buffers=150"

capture() { # name, encoder chain, payloader
  gst-launch-1.0 -q $2 ! $3 ! rtpstreampay ! filesink location="$1.rtp"
}
capture pcmu8000 "$tone samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1 ! mulawenc" "rtppcmupay"
capture pcma8000 "$tone samplesperbuffer=160 ! audio/x-raw,rate=8000,channels=1 ! alawenc" "rtppcmapay"

aac() { # name, rate, channels, encoder
  gst-launch-1.0 -v $tone samplesperbuffer=1024 ! audio/x-raw,rate=$2,channels=$3 ! $4 ! rtpmp4gpay \
    ! rtpstreampay ! filesink location="$1.rtp" 2>&1 \
    | sed -n 's/.*rtpmp4gpay.*src.*config=(string)\([0-9a-fA-F]*\).*/\1/p' | head -n 1 > "$1.config"
  echo "$1: config=$(cat "$1.config")"
}
aac aac16000mono 16000 1 "avenc_aac"
aac aac44100stereo 44100 2 "voaacenc"

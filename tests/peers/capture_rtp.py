#!/usr/bin/python3
"""Runs a GStreamer pipeline that ends in a payloader and writes every RTP packet it makes to
a file in RFC 4571 framing (16-bit big-endian length, then the packet).

    capture_rtp.py OUT.rtp 'videotestsrc ... ! x264enc ! rtph264pay'

(rtpstreampay ! filesink loses packets of some streams, so packets are taken from an appsink.)
"""
import struct
import sys

import gi

gi.require_version("Gst", "1.0")
from gi.repository import Gst  # noqa: E402


def main():
    out_path, description = sys.argv[1], sys.argv[2]
    Gst.init(None)
    pipeline = Gst.parse_launch(description + " ! appsink name=sink sync=false emit-signals=false")
    sink = pipeline.get_by_name("sink")
    pipeline.set_state(Gst.State.PLAYING)
    with open(out_path, "wb") as out:
        while True:
            sample = sink.emit("pull-sample")
            if sample is None:
                break
            buffers = sample.get_buffer_list()
            for buffer in ([sample.get_buffer()] if buffers is None else [buffers.get(i) for i in range(buffers.length())]):
                data = buffer.extract_dup(0, buffer.get_size())
                out.write(struct.pack(">H", len(data)) + data)
    bus = pipeline.get_bus()
    message = bus.pop_filtered(Gst.MessageType.ERROR)
    pipeline.set_state(Gst.State.NULL)
    if message is not None:
        error, _ = message.parse_error()
        sys.exit("capture failed: " + error.message)


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The anchor of bench/tools/display_latency: a tuned GStreamer viewer of one RTSP stream,
rtspsrc latency=0 ! rtph264depay ! avdec_h264 max-threads=1 ! videoconvert ! ximagesink sync=false,
printing for every picture the X sink has drawn the RTP timestamp it came with and the wall
clock once the sink's render returned (XPutImage done), which is where the grid stamps its own
picture: once its paint has drawn it.

  SHOWN rtp=TIMESTAMP wall=SECONDS

  gst_anchor.py URL SECONDS
"""

import sys
import time

import gi

gi.require_version("Gst", "1.0")
from gi.repository import GLib, Gst  # noqa: E402


def main():
    url, seconds = sys.argv[1], float(sys.argv[2])
    Gst.init(None)
    pipeline = Gst.parse_launch(
        f"rtspsrc location={url} latency=0 protocols=tcp ! rtph264depay name=depay ! "
        "avdec_h264 max-threads=1 ! videoconvert name=convert ! ximagesink name=sink sync=false")
    rtp_of_pts = {}

    def remember(buffer):
        header = buffer.extract_dup(0, min(12, buffer.get_size()))
        if len(header) == 12:
            rtp_of_pts[buffer.pts] = int.from_bytes(header[4:8], "big")
            if len(rtp_of_pts) > 1000:
                rtp_of_pts.pop(next(iter(rtp_of_pts)))

    def on_packet(_pad, info):
        if info.type & Gst.PadProbeType.BUFFER_LIST:
            buffers = info.get_buffer_list()
            for i in range(buffers.length()):
                remember(buffers.get(i))
        else:
            remember(info.get_buffer())
        return Gst.PadProbeReturn.OK

    def on_picture(pad, info):
        buffer = info.get_buffer()
        rtp = rtp_of_pts.get(buffer.pts)
        if rtp is None:
            return Gst.PadProbeReturn.OK

        # The pad is busy while the push runs: an idle probe added now fires when the push,
        # the sink's render included, has returned, on this same thread.
        def on_drawn(_pad, _info):
            print(f"SHOWN rtp={rtp} wall={time.time():.6f}", flush=True)
            return Gst.PadProbeReturn.REMOVE

        pad.add_probe(Gst.PadProbeType.IDLE, on_drawn)
        return Gst.PadProbeReturn.OK

    pipeline.get_by_name("depay").get_static_pad("sink").add_probe(
        Gst.PadProbeType.BUFFER | Gst.PadProbeType.BUFFER_LIST, on_packet)
    pipeline.get_by_name("convert").get_static_pad("src").add_probe(Gst.PadProbeType.BUFFER, on_picture)

    loop = GLib.MainLoop()
    bus = pipeline.get_bus()
    bus.add_signal_watch()

    def on_message(_bus, message):
        if message.type in (Gst.MessageType.ERROR, Gst.MessageType.EOS):
            if message.type == Gst.MessageType.ERROR:
                print(f"gst_anchor: {message.parse_error()[0].message}", file=sys.stderr)
            loop.quit()

    bus.connect("message", on_message)
    GLib.timeout_add(int(seconds * 1000), loop.quit)
    pipeline.set_state(Gst.State.PLAYING)
    loop.run()
    pipeline.set_state(Gst.State.NULL)


if __name__ == "__main__":
    main()

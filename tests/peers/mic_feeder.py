#!/usr/bin/python3
"""Feeds a PulseAudio pipe source with known sound, in real time, for the microphone tests.

48 kHz mono s16le, repeating every 4 s:
  0.0-1.0 s  noise at -60 dBFS (RMS 32.8)
  1.0-3.0 s  1 kHz sine at -12 dBFS (peak 8231)
  3.0-4.0 s  silence
Usage: mic_feeder.py FIFO
"""
import fcntl
import math
import random
import struct
import sys
import time

RATE = 48000
BLOCK = RATE // 100  # 10 ms
F_SETPIPE_SZ = 1031  # Linux's fcntl command; Python 3.10+ names it, older ones do not
NOISE_RMS = 32768 * 10 ** (-60 / 20)
TONE_PEAK = 32768 * 10 ** (-12 / 20)


def sample(n):
    t = (n % (4 * RATE)) / RATE
    if t < 1.0:
        return int(round(random.gauss(0, NOISE_RMS)))
    if t < 3.0:
        return int(round(TONE_PEAK * math.sin(2 * math.pi * 1000 * n / RATE)))
    return 0


def main():
    random.seed(7)
    with open(sys.argv[1], "wb", buffering=0) as fifo:
        # The sound server reads the pipe only while something records: what waits in the pipe
        # meanwhile reaches the next capture at once, so the pipe holds as little as it may.
        try:
            fcntl.fcntl(fifo.fileno(), F_SETPIPE_SZ, 4096)
        except OSError:
            pass
        n = 0
        start = time.monotonic()
        while True:
            block = struct.pack("<%dh" % BLOCK, *(sample(n + i) for i in range(BLOCK)))
            fifo.write(block)
            n += BLOCK
            # Keep a little ahead of real time, never far: the source plays what it gets.
            ahead = n / RATE - (time.monotonic() - start)
            if ahead > 0.02:
                time.sleep(ahead - 0.02)
            elif ahead < -0.05:
                # Blocked while nobody recorded: a microphone does not make up the time it was
                # not heard, it goes on from now. Catching up would hand the next capture
                # seconds of sound faster than real time.
                start = time.monotonic() - n / RATE


if __name__ == "__main__":
    try:
        main()
    except (BrokenPipeError, KeyboardInterrupt):
        pass

#!/usr/bin/env python3
"""A CPU-bound CP/M program of every instruction family (the benchmark's own,
made long), timed as whole processes: ns per 8080 instruction, medians of
alternating runs of one or more builds.

    /usr/bin/python3 bench/every_family.py [--outer N] [--runs N] [--exact] TARVOK [TARVOK ...]
"""
import argparse
import os
import statistics
import subprocess
import tempfile
import time

BLOCK = bytes([
    0xC5, 0x3E, 0x15, 0x06, 0x27,
    0x80, 0x27, 0x88, 0x90, 0x98, 0xA0, 0xA8, 0xB0, 0xB8,
    0x86, 0x8E, 0x96, 0x9E, 0xA6, 0xAE, 0xB6, 0xBE,
    0xC6, 0x11, 0xCE, 0x22, 0xD6, 0x05, 0xDE, 0x01, 0xE6, 0x7F, 0xEE, 0x0F, 0xF6, 0x30, 0xFE, 0x42,
    0x04, 0x0D, 0x14, 0x1D, 0x24, 0x2D, 0x34, 0x35, 0x3C, 0x3D,
    0x13, 0x1B, 0x23, 0x2B, 0x33, 0x3B,
    0x09, 0x19, 0x29, 0x39,
    0x07, 0x0F, 0x17, 0x1F, 0x2F, 0x37, 0x3F,
    0x41, 0x4A, 0x53, 0x5C, 0x65, 0x78, 0x7E, 0x77, 0x36, 0x55,
    0x21, 0x00, 0x80,
    0x32, 0x10, 0x90, 0x3A, 0x10, 0x90, 0x22, 0x20, 0x90, 0x2A, 0x20, 0x90,
    0x11, 0x30, 0x90, 0x12, 0x1A, 0x02, 0x0A,
    0xEB, 0xEB, 0xE3, 0xE3, 0xD5, 0xD1, 0xF5, 0xF1,
    0xCD, 0x00, 0x00,                     # CALL the subroutine (patched)
    0xDB, 0x03, 0xD3, 0x04,
    0xC1,
    0x0B, 0x78, 0xB1,                     # DCX B; MOV A,B; ORA C
])


def program(outer, inner=0xFFFF):
    """The block `inner` times, all of it `outer` times, then a jump to 0."""
    p = bytearray([0x31, 0x00, 0xF0,            # LXI SP,F000
                   0x3E, outer, 0x32, 0x00, 0x91])  # MVI A,outer; STA 9100
    top = len(p)
    p += bytes([0x21, 0x00, 0x80, 0x01, inner & 0xFF, inner >> 8])  # LXI H,8000; LXI B,inner
    loop = len(p)
    p += BLOCK
    at = 0x100 + loop
    p += bytes([0xC2, at & 0xFF, at >> 8])                          # JNZ loop
    at = 0x100 + top
    p += bytes([0x3A, 0x00, 0x91, 0x3D, 0x32, 0x00, 0x91,          # LDA 9100; DCR A; STA 9100
                0xC2, at & 0xFF, at >> 8, 0xC3, 0x00, 0x00])       # JNZ top; JMP 0
    sub = 0x100 + len(p)
    p += bytes([0xAF, 0xC8, 0x3C, 0xC0, 0xC9])                     # XRA A; RZ; INR A; RNZ; RET
    call = p.index(bytes([0xCD, 0x00, 0x00]))
    p[call + 1:call + 3] = bytes([sub & 0xFF, sub >> 8])
    return bytes(p)


def instructions(tarvok, folder, outer, inner):
    """Counted from the trace of a small run: one line per instruction."""
    path = os.path.join(folder, "count.com")
    open(path, "wb").write(program(outer, inner))
    out = subprocess.run([tarvok, f"--cpm={path}", "-d"], capture_output=True).stdout
    return out.count(b"\nA:") + out.startswith(b"A:")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--outer", type=int, default=76)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--exact", action="store_true", help="on the exact 8080")
    parser.add_argument("builds", nargs="+")
    args = parser.parse_args()
    extra = ["--exact"] if args.exact else []
    folder = tempfile.mkdtemp()
    # Instructions: setup + outer * (per-outer + inner * per-iteration), from three small runs.
    a, b, c = (instructions(args.builds[0], folder, o, i) for o, i in ((1, 1), (1, 2), (2, 1)))
    per_iteration, per_outer = b - a, c - a - (b - a)
    setup = a - per_outer - per_iteration
    total = setup + args.outer * (per_outer + 0xFFFF * per_iteration)
    path = os.path.join(folder, "every-family.com")
    open(path, "wb").write(program(args.outer))
    times = {build: [] for build in args.builds}
    for _ in range(args.runs):
        for build in args.builds:
            started = time.perf_counter()
            subprocess.run([build, f"--cpm={path}"] + extra, stdout=subprocess.DEVNULL, check=True)
            times[build].append(time.perf_counter() - started)
    print(f"{total:,} instructions a run ({per_iteration} a turn of the block), {args.runs} runs each")
    for build, t in times.items():
        m = statistics.median(t)
        print(f"{build}: {m:.3f} s (min {min(t):.3f}, max {max(t):.3f}), {m * 1e9 / total:.2f} ns per instruction")


if __name__ == "__main__":
    main()

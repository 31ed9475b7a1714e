#!/usr/bin/env python3
"""Datagram files over a lossy link: the share of transfers that end whole,
and their time, at each rate of loss beside a loss-free run of the same
files (two channels of the Linux library, relayed through a network
namespace that drops and copies datagrams at random, tests/support).

Prints the figures of scripts/bench:
  <case> <value> <anchor name> <anchor value> <unit> <lower|higher>
Needs root (network namespaces); without them it prints a note only.
"""
import argparse
import ctypes
import os
import statistics
import sys
import time

SRC = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
from lossy_link import LinkUnavailable, LossyLink  # noqa: E402


def load(lib_path):
    lib = ctypes.CDLL(lib_path)
    lib.TB_OpenSocket.argtypes = [ctypes.c_char_p, ctypes.c_int, ctypes.c_int, ctypes.c_int,
                                  ctypes.c_int, ctypes.c_int, ctypes.c_char_p]
    lib.TB_StartSend.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.c_int, ctypes.c_char_p]
    lib.TB_StartRev.argtypes = [ctypes.c_int, ctypes.c_char_p]
    lib.TB_Halt.argtypes = [ctypes.c_int]
    lib.TB_QueryStatus.argtypes = [ctypes.c_int, ctypes.c_char_p, ctypes.POINTER(ctypes.c_short),
                                   ctypes.POINTER(ctypes.c_int), ctypes.POINTER(ctypes.c_int),
                                   ctypes.POINTER(ctypes.c_int)]
    return lib


def wait_final(lib, s, limit_s):
    peer = ctypes.create_string_buffer(16)
    port = ctypes.c_short()
    pct, state, elapsed = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
    deadline = time.monotonic() + limit_s
    while time.monotonic() < deadline:
        lib.TB_QueryStatus(s, peer, ctypes.byref(port), ctypes.byref(pct), ctypes.byref(state),
                           ctypes.byref(elapsed))
        if state.value not in (71, 79):
            return state.value
        time.sleep(0.002)
    return -999


def run_rate(lib, link, a, b, to_b, src, dst, content, runs, limit_s, patience_s):
    whole, times = 0, []
    for _ in range(runs):
        if os.path.exists(dst):
            os.remove(dst)
        start = time.monotonic()
        if lib.TB_StartRev(b, dst.encode()) != 1:
            raise RuntimeError("TB_StartRev")
        if lib.TB_StartSend(a, link.peer_address.encode(), to_b, src.encode()) != 1:
            raise RuntimeError("TB_StartSend")
        sent = wait_final(lib, a, limit_s)
        # A receiver whose sender failed before its description arrived
        # waits without limit: it is halted once the sender has given up.
        got = wait_final(lib, b, patience_s)
        if got in (71, 79, -999):
            lib.TB_Halt(b)
        took = time.monotonic() - start
        ok = sent == 78 and got == 78 and open(dst, "rb").read() == content
        if sent == 78 and got != 78 or got == 78 and sent != 78:
            print("# one end only: sender %d, receiver %d" % (sent, got))
        if os.environ.get("QM_BENCH_VERBOSE"):
            print("# run: sender %d, receiver %d, %.3f s" % (sent, got, took))
        if ok:
            whole += 1
            times.append(took)
    return whole, times


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=31700)
    ap.add_argument("--size", type=int, default=10 << 20)
    ap.add_argument("--limit", type=int, default=8000, help="packet size")
    ap.add_argument("--attempts", type=int, default=3, help="attempt setting")
    ap.add_argument("--timeout", type=int, default=50, help="acknowledgement time-out, ms")
    ap.add_argument("--rates", default="10:20,50:100,200:5",
                    help="loss per mille:runs, comma-separated (5 %% copies each)")
    ap.add_argument("--dup", type=int, default=50)
    ap.add_argument("--baseline-runs", type=int, default=5)
    ap.add_argument("--window", type=int, default=0,
                    help="the sender's window (TB_SetWindow); 0: the library's default")
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    lib = load(a.lib)
    content = bytes((i * 131 + (i >> 8) * 7) & 0xFF for i in range(a.size))
    src, dst = os.path.join(a.dir, "from.bin"), os.path.join(a.dir, "to.bin")
    with open(src, "wb") as f:
        f.write(content)
    try:
        with LossyLink("bench-%d" % a.port) as link:
            host = link.local_address.encode()
            ca = lib.TB_OpenSocket(host, a.port, a.limit, a.attempts, a.timeout, 32, b"ansi")
            cb = lib.TB_OpenSocket(host, a.port + 1, a.limit, a.attempts, a.timeout, 32, b"ansi")
            if ca <= 0 or cb <= 0:
                raise RuntimeError("TB_OpenSocket %d %d" % (ca, cb))
            if a.window > 0:
                lib.TB_SetWindow.argtypes = [ctypes.c_int, ctypes.c_int]
                if lib.TB_SetWindow(ca, a.window) != a.window:
                    raise RuntimeError("TB_SetWindow %d" % a.window)
            link.keep_for(7200)
            to_b, _ = link.relay(a.port, a.port + 1)
            limit_s = 600
            patience_s = ((a.attempts + 1) * a.timeout * 2 + 2000) / 1000.0
            link.impair(0, 0)
            base_whole, base_times = run_rate(lib, link, ca, cb, to_b, src, dst, content,
                                              a.baseline_runs, limit_s, patience_s)
            base = statistics.median(base_times) if base_times else float("nan")
            mb = a.size / 1e6
            print("# %.1f MB, packet size %d, attempt setting %d, time-out %d ms, copies %.1f %%,"
                  " window %s" % (mb, a.limit, a.attempts, a.timeout, a.dup / 10,
                                  a.window if a.window > 0 else "the default"))
            print("loss-free: whole transfers\t%.1f\t-\t-\t%%\thigher"
                  % (100.0 * base_whole / a.baseline_runs))
            for item in a.rates.split(","):
                loss, runs = (int(x) for x in item.split(":"))
                link.impair(loss, a.dup)
                whole, times = run_rate(lib, link, ca, cb, to_b, src, dst, content, runs, limit_s,
                                        patience_s)
                dropped, copied = link.impaired()
                link.impair(0, 0)
                name = "%.1f MB at %.1f %% loss" % (mb, loss / 10)
                print("%s: whole transfers (%d of %d)\t%.1f\tloss-free\t%.1f\t%%\thigher"
                      % (name, whole, runs, 100.0 * whole / runs,
                         100.0 * base_whole / a.baseline_runs))
                t = ("%.3f" % statistics.median(times)) if times else "-"
                print("%s: median time of a whole transfer\t%s\tloss-free\t%.3f\ts\tlower"
                      % (name, t, base))
                print("# %s: %d datagrams dropped, %d copied" % (name, dropped, copied))
    except LinkUnavailable as e:
        print("# no lossy link here: %s" % e)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Datagram files over a link with delay: the throughput of each window
beside what that window allows on the link, W x block / round trip, capped
by what the link carries (two channels of the Linux library, relayed
through a network namespace that delays every datagram, tests/support).

Measured in this run, side by side: the link's round trip (a small
datagram there and back), the link's capacity (a one-way stream of
8000-byte datagrams through it) and, per window, the time a block takes
in a file: (time of the file - time of a one-block file) / (blocks - 1),
so that the description's round trip does not count.

The window in flight is the smallest of the channel's, the offered one
and what fits the receive buffer the system grants (the library asks for
4 MiB); the bound uses that one and says so.

Prints the figures of scripts/bench:
  <case> <value> <anchor name> <anchor value> <unit> <lower|higher>
Needs root (network namespaces); without them it prints a note only.
"""
import argparse
import ctypes
import os
import socket
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SRC = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, os.path.join(SRC, "tests", "support"))
sys.path.insert(0, HERE)
from lossy_link import LinkUnavailable, LossyLink  # noqa: E402
from tb_lossy_bench import load, wait_final  # noqa: E402

BLOCK = 8000
HEADER = 20  # the binary form's header
RECEIVE_BUFFER = 4 << 20  # what a reception asks for


def udp(host):
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.bind((host, 0))
    return s


def round_trip_s(link, rounds=40):
    """The median round trip of a 30-byte datagram through the link."""
    a, b = udp(link.local_address), udp(link.local_address)
    to_b, to_a = link.relay(a.getsockname()[1], b.getsockname()[1], link.delay_ms)
    a.settimeout(2)
    b.settimeout(2)
    times = []
    for _ in range(rounds):
        start = time.monotonic()
        a.sendto(b"r" * 30, (link.peer_address, to_b))
        b.recvfrom(100)
        b.sendto(b"a" * 30, (link.peer_address, to_a))
        a.recvfrom(100)
        times.append(time.monotonic() - start)
    a.close()
    b.close()
    return statistics.median(times)


def capacity_mbps(link, seconds=1.0):
    """What the link carries one way: a stream of 8020-byte datagrams for
    `seconds`, counted at the far end from the first to the last arrival."""
    a, b = udp(link.local_address), udp(link.local_address)
    b.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    to_b, _ = link.relay(a.getsockname()[1], b.getsockname()[1], link.delay_ms)
    b.settimeout(0.5)
    got = {"bytes": 0, "first": 0.0, "last": 0.0}

    def reader():
        while True:
            try:
                n = len(b.recv(65536))
            except socket.timeout:
                return
            now = time.monotonic()
            if got["bytes"] == 0:
                got["first"] = now
            got["last"] = now
            got["bytes"] += n

    t = threading.Thread(target=reader)
    t.start()
    payload = b"s" * (BLOCK + HEADER)
    end = time.monotonic() + seconds
    while time.monotonic() < end:
        try:
            a.sendto(payload, (link.peer_address, to_b))
        except OSError:
            pass
    t.join()
    a.close()
    b.close()
    span = got["last"] - got["first"]
    if got["bytes"] <= len(payload) or span <= 0:
        return -1.0
    return (got["bytes"] - len(payload)) / span / 1e6


def granted_buffer():
    """The receive buffer the system grants a request of 4 MiB."""
    s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, RECEIVE_BUFFER)
    granted = s.getsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF)
    s.close()
    return granted


def blocks_in_buffer(buffer):
    # As the sender counts a datagram against the offered room: its size
    # rounded up to a power of two, plus 512 bytes.
    size = 1
    while size < BLOCK + HEADER:
        size *= 2
    return max(1, buffer // (size + 512))


def transfer_s(lib, ca, cb, host, to_b, src, dst, limit_s):
    if os.path.exists(dst):
        os.remove(dst)
    if lib.TB_StartRev(cb, dst.encode()) != 1:
        raise RuntimeError("TB_StartRev")
    start = time.monotonic()
    if lib.TB_StartSend(ca, host, to_b, src.encode()) != 1:
        raise RuntimeError("TB_StartSend")
    got = wait_final(lib, cb, limit_s)
    took = time.monotonic() - start
    sent = wait_final(lib, ca, limit_s)
    if got != 78 or sent != 78 or os.path.getsize(dst) != os.path.getsize(src):
        print("# a transfer failed: sender %d, receiver %d" % (sent, got))
        if got in (71, 79, -999):
            lib.TB_Halt(cb)
        return -1.0
    return took


def write_file(path, size):
    with open(path, "wb") as f:
        f.write(bytes((i * 131 + (i >> 8) * 7) & 0xFF for i in range(size)))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--lib", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--port", type=int, default=31800, help="two ports below 32767")
    ap.add_argument("--delay-ms", type=int, default=10, help="delay of each direction")
    ap.add_argument("--windows", default="1,8,64")
    ap.add_argument("--seconds", type=float, default=3.0, help="about how long a file takes")
    ap.add_argument("--rounds", type=int, default=3)
    a = ap.parse_args()
    os.makedirs(a.dir, exist_ok=True)
    lib = load(a.lib)
    lib.TB_SetWindow.argtypes = [ctypes.c_int, ctypes.c_int]
    one, src, dst = (os.path.join(a.dir, n) for n in ("one.bin", "from.bin", "to.bin"))
    write_file(one, BLOCK)
    try:
        with LossyLink("delay-bench-%d" % a.port) as link:
            link.delay_ms = a.delay_ms
            link.keep_for(7200)
            host = link.peer_address.encode()
            local = link.local_address.encode()
            ca = lib.TB_OpenSocket(local, a.port, BLOCK, 3, 2000, 32, b"ansi")
            cb = lib.TB_OpenSocket(local, a.port + 1, BLOCK, 3, 2000, 32, b"ansi")
            if ca <= 0 or cb <= 0:
                raise RuntimeError("TB_OpenSocket %d %d" % (ca, cb))
            to_b, _ = link.relay(a.port, a.port + 1, a.delay_ms)
            rtt = round_trip_s(link)
            capacity = capacity_mbps(link)
            fits = blocks_in_buffer(granted_buffer())
            print("# delay %d ms each way: round trip %.2f ms, the link carries %.0f MB/s one way;"
                  " the granted receive buffer holds %d blocks"
                  % (a.delay_ms, rtt * 1e3, capacity, fits))
            for w in (int(x) for x in a.windows.split(",")):
                if lib.TB_SetWindow(ca, w) != w:
                    raise RuntimeError("TB_SetWindow %d" % w)
                flight = min(w, 1024, fits)
                bound = min(flight * BLOCK / rtt / 1e6, capacity)
                blocks = max(20, int(a.seconds * bound * 1e6 / BLOCK))
                write_file(src, blocks * BLOCK)
                per_block = []
                for _ in range(a.rounds):
                    whole = transfer_s(lib, ca, cb, host, to_b, src, dst, 600)
                    single = transfer_s(lib, ca, cb, host, to_b, one, dst, 600)
                    if whole < 0 or single < 0:
                        per_block.append(-1.0)
                    else:
                        per_block.append((whole - single) / (blocks - 1))
                ok = [x for x in per_block if x > 0]
                value = ("%.2f" % (BLOCK / statistics.median(ok) / 1e6)) if len(ok) == len(
                    per_block) else "-"
                note = "" if flight == w else " (%d in flight: the receive buffer)" % flight
                print("tb: files over a %d ms link, window %d%s\t%s\tW x block / round trip, "
                      "capped by the link\t%.2f\tMB/s\thigher" % (a.delay_ms, w, note, value, bound))
    except LinkUnavailable as e:
        print("# no namespaced link here: %s" % e)


if __name__ == "__main__":
    main()

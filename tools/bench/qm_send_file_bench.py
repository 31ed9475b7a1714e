#!/usr/bin/env python3
"""qm tb send-file beside a small C host (qm_tb_send_host) on loopback: the
whole run of each sender, process start to exit, against the same receiver
(qm_tb_peer), for one file size. Prints the bench lines of scripts/bench.

usage: qm_send_file_bench.py BIN_DIR TMP_DIR [--port P] [--runs N] [--size BYTES]
"""
import argparse
import os
import statistics
import subprocess
import sys
import time


def receive(bin_dir, port, target):
    proc = subprocess.Popen([os.path.join(bin_dir, "qm_tb_peer"), "receive", "127.0.0.1",
                             str(port), target, "ansi", "32", "20000", "500"],
                            stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    line = proc.stdout.readline()
    if line.strip() != b"ready":
        proc.kill()
        raise RuntimeError("the receiver did not start: %r" % proc.stderr.read())
    return proc


def timed(command):
    start = time.perf_counter()
    r = subprocess.run(command, capture_output=True, timeout=60)
    took = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError("%s: %r" % (command[0], r.stderr))
    return took * 1000.0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("bin_dir")
    parser.add_argument("tmp_dir")
    parser.add_argument("--port", type=int, default=31700)
    parser.add_argument("--runs", type=int, default=15)
    parser.add_argument("--size", type=int, default=1000000)
    a = parser.parse_args()
    os.makedirs(a.tmp_dir, exist_ok=True)
    source = os.path.join(a.tmp_dir, "send.bin")
    with open(source, "wb") as f:
        f.write(os.urandom(a.size))
    target = os.path.join(a.tmp_dir, "received.bin")
    senders = {
        "qm": lambda: [os.path.join(a.bin_dir, "qm"), "-q", "tb", "send-file", "-p",
                       str(a.port), "--to", "127.0.0.1:%d" % (a.port + 1), source],
        "C host": lambda: [os.path.join(a.bin_dir, "qm_tb_send_host"), str(a.port), "127.0.0.1",
                           str(a.port + 1), source],
    }
    took = {name: [] for name in senders}
    for _ in range(a.runs):
        for name, command in senders.items():
            receiver = receive(a.bin_dir, a.port + 1, target)
            took[name].append(timed(command()))
            receiver.wait(timeout=30)
            if receiver.returncode != 0:
                raise RuntimeError("the receiver ended with %d" % receiver.returncode)
    qm = statistics.median(took["qm"])
    host = statistics.median(took["C host"])
    print("# medians of %d runs of each, the whole process; goal: qm at most 1.5x" % a.runs)
    print("tb send-file %d kB (qm)\t%.1f\tC host\t%.1f\tms\tlower" % (a.size // 1000, qm, host))
    return 0


if __name__ == "__main__":
    sys.exit(main())

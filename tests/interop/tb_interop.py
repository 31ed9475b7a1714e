#!/usr/bin/env python3
"""One file over a datagram channel between the DLL under wine and the Linux
library, between two programs of the DLL under wine, or between the DLL and
the DLL of the other bitness (x64 under wine64 and x86 under wine): the
builds of one protocol must interoperate, whatever their hosts do
meanwhile.

Runs the receiver first (it prints "ready" once its channel listens), then
the sender, and compares the received file with the sent one. With
--poll-us 0 both hosts query the status as fast as they can during the
transfer. Exits 77 (skipped) when the Linux build's peer program, or the
other bitness's, is missing and the run needs it.
"""
import argparse
import hashlib
import os
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import qm_ports  # noqa: E402


DIRECTIONS = ("linux-to-wine", "wine-to-linux", "wine-to-wine")
# "other" is the peer of the DLL of the other bitness; these run paced only.
OTHER_DIRECTIONS = ("other-to-wine", "wine-to-other")
RUNS = ["%s-%s-%s" % (d, e, p) for p in ("paced", "fast") for d in DIRECTIONS
        for e in ("ansi", "utf-8")] + [
        "%s-%s-paced" % (d, e) for d in OTHER_DIRECTIONS for e in ("ansi", "utf-8")]
# Over the lossy link, between the DLL and the Linux library.
RUNS += ["%s-%s-lossy" % (d, e) for d in DIRECTIONS[:2] for e in ("ansi", "utf-8")]


def port_pair(salt, run):
    # Two ports of this run's own, from the pool the test programs share.
    first = qm_ports.block_base()
    return first, first + 1


def content(size, text):
    data = bytearray(hashlib.sha256(b"seed").digest() * (size // 32 + 1))[:size]
    if text:
        data = bytes(32 + b % 95 for b in data)
    return bytes(data)


def wine_path(path):
    return "Z:" + os.path.abspath(path).replace("/", "\\")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--linux-peer", required=True)
    ap.add_argument("--wine-peer", required=True)
    ap.add_argument("--other-wine-peer", default="",
                    help="the peer program of the DLL of the other bitness")
    ap.add_argument("--runner", required=True)
    ap.add_argument("--dir", required=True)
    ap.add_argument("--salt", required=True)
    ap.add_argument("--direction", choices=DIRECTIONS + OTHER_DIRECTIONS, required=True)
    ap.add_argument("--encoding", required=True)
    ap.add_argument("--width", required=True)
    ap.add_argument("--size", type=int, default=300000)
    ap.add_argument("--loss", type=int, default=-1,
                    help="per mille: the file goes over a lossy link (tests/support) that "
                         "drops this many datagrams and copies 5 %% of them")
    ap.add_argument("--poll-us", type=int, default=5000,
                    help="pause between the hosts' status queries; 0: as fast as they can")
    a = ap.parse_args()

    if a.direction in OTHER_DIRECTIONS:
        if a.poll_us == 0:
            print("the runs with the other bitness's DLL are paced")
            return 2
        if not os.path.isfile(a.other_wine_peer):
            print("skipped: %s is missing; build the other Windows preset first"
                  % (a.other_wine_peer or "the other bitness's peer"))
            return 77
    elif a.direction != "wine-to-wine" and not os.access(a.linux_peer, os.X_OK):
        print("skipped: %s is missing; build the linux preset first" % a.linux_peer)
        return 77

    pacing = "fast" if a.poll_us == 0 else "paced"
    if a.loss >= 0:
        pacing = "lossy"
    name = "%s-%s-%s-%s" % (a.direction, a.encoding, a.width, pacing)
    work = os.path.join(a.dir, name)
    os.makedirs(work, exist_ok=True)
    sent = os.path.join(work, "sent.bin")
    received = os.path.join(work, "received.bin")
    for p in (sent, received):
        if os.path.exists(p):
            os.remove(p)
    data = content(a.size, a.encoding.lower() == "utf-8")
    with open(sent, "wb") as f:
        f.write(data)

    # Wine binds UDP sockets to every address and sends from 127.0.0.1.
    host = "127.0.0.1"
    rx_port, tx_port = port_pair(a.salt, "%s-%s-%s" % (a.direction, a.encoding, pacing))
    if a.loss < 0:
        return transfer(a, name, data, sent, received, host, rx_port, host, tx_port, host, rx_port)
    sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                    "support"))
    from lossy_link import LinkUnavailable, LossyLink
    try:
        with LossyLink("interop/%s/%s" % (a.salt, name)) as link:
            to_rx, _ = link.relay(tx_port, rx_port)
            link.impair(a.loss, 50)
            return transfer(a, name, data, sent, received, link.local_address, rx_port,
                            link.local_address, tx_port, link.peer_address, to_rx)
    except LinkUnavailable as e:
        print("skipped: no lossy link here: %s" % e)
        return 77


def transfer(a, name, data, sent, received, rx_host, rx_port, tx_host, tx_port, peer_host,
             peer_port):
    """The receiver on rx_host:rx_port, the sender on tx_host:tx_port sending
    to peer_host:peer_port (the receiver, or a relay to it)."""
    wine = [a.runner, a.wine_peer]
    # The other end: the Linux library, or the DLL of the other bitness
    # (under wine too, in its own build tree's prefix).
    if a.direction in OTHER_DIRECTIONS:
        linux = [a.runner, a.other_wine_peer]
        rx_wine = a.direction == "other-to-wine"
        tx_wine = a.direction == "wine-to-other"
        other_is_wine = True
    else:
        linux = [a.linux_peer]
        rx_wine = a.direction != "wine-to-linux"
        tx_wine = a.direction != "linux-to-wine"
        other_is_wine = False
    wait = ["120000", str(a.poll_us)]
    rx_cmd = (wine if rx_wine else linux) + [
        "receive", rx_host, str(rx_port),
        wine_path(received) if rx_wine or other_is_wine else received,
        a.encoding, a.width] + wait
    tx_cmd = (wine if tx_wine else linux) + [
        "send", tx_host, str(tx_port), peer_host, str(peer_port),
        wine_path(sent) if tx_wine or other_is_wine else sent,
        a.encoding, a.width] + wait

    env = dict(os.environ)
    receiver = subprocess.Popen(rx_cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env)
    ready = threading.Event()
    lines = []

    def watch():
        for line in receiver.stdout:
            lines.append(line.decode(errors="replace").rstrip())
            if b"ready" in line:
                ready.set()

    watcher = threading.Thread(target=watch, daemon=True)
    watcher.start()
    deadline = time.monotonic() + 180
    while not ready.wait(0.1):
        if receiver.poll() is not None or time.monotonic() > deadline:
            receiver.kill()
            watcher.join(5)
            print("the receiver did not start:", lines)
            return 1
    sender = subprocess.run(tx_cmd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, env=env, timeout=300)
    print(sender.stdout.decode(errors="replace").rstrip())
    try:
        rx_rc = receiver.wait(timeout=300)
    except subprocess.TimeoutExpired:
        receiver.kill()
        rx_rc = -1
    watcher.join(5)
    print("\n".join(lines))
    if sender.returncode != 0 or rx_rc != 0:
        print("sender exit %d, receiver exit %d" % (sender.returncode, rx_rc))
        return 1
    with open(received, "rb") as f:
        got = f.read()
    if got != data:
        print("received %d bytes that differ from the %d sent" % (len(got), len(data)))
        return 1
    print("%s: %d bytes intact" % (name, len(data)))
    for p in (sent, received):
        os.remove(p)
    return 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""A serial line for the Windows build's tests under wine.

Makes a pseudo-terminal, maps a DOS device name of the test's wine prefix to
its device side (dosdevices/comN or lptN -> /dev/pts/M), connects to the
test on loopback and tells it the name to open ("\\\\.\\COMN\\n"). From then
on the test's bytes go onto the line and the line's bytes come back to the
test, until the test closes the connection. The mapping is removed at the
end.

With --kind fifo the name maps to a FIFO instead, which is not a port.
"""
import argparse
import errno
import os
import select
import socket
import sys
import time
import tty

FIRST_NUMBER = 10   # COM1-COM9 are wine's own; higher ones need \\.\ names
LAST_NUMBER = 255


def claim_name(dosdevices, prefix, target, start):
    """Links the first free prefixN to target; returns N."""
    span = LAST_NUMBER - FIRST_NUMBER + 1
    for i in range(span):
        number = FIRST_NUMBER + (start + i) % span
        link = os.path.join(dosdevices, "%s%d" % (prefix, number))
        for _ in range(2):
            try:
                os.symlink(target, link)
                return number, link
            except FileExistsError:
                if os.path.exists(link):
                    break  # in use by a live line
                try:
                    os.unlink(link)  # left by a run that died
                except FileNotFoundError:
                    pass
    raise RuntimeError("no free %s number in %s" % (prefix, dosdevices))


def write_all(fd, data):
    while data:
        n = os.write(fd, data)
        data = data[n:]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--port", type=int, required=True)
    parser.add_argument("--dosdevices", required=True)
    parser.add_argument("--kind", choices=("com", "lpt", "fifo"), required=True)
    parser.add_argument("--start", type=int, default=0)
    parser.add_argument("--lifetime", type=float, default=600.0)
    args = parser.parse_args()

    master = slave = None
    fifo_path = None
    if args.kind == "fifo":
        fifo_path = "/tmp/qm-bridge-%d.fifo" % os.getpid()
        os.mkfifo(fifo_path)
        # Held open both ways, so that opening it never waits for a peer.
        slave = os.open(fifo_path, os.O_RDWR | os.O_NONBLOCK)
        target, prefix = fifo_path, "lpt"
    else:
        master, slave = os.openpty()
        tty.setraw(master)
        # The device side stays open here as well, so the line never hangs
        # up between the test's opens and closes.
        target, prefix = os.ttyname(slave), args.kind

    number, link = claim_name(args.dosdevices, prefix, target, args.start)
    try:
        sock = socket.create_connection(("127.0.0.1", args.port), timeout=20)
        sock.settimeout(None)
        sock.sendall(("\\\\.\\%s%d\n" % (prefix.upper(), number)).encode())
        deadline = time.monotonic() + args.lifetime
        watched = [sock] + ([master] if master is not None else [])
        while time.monotonic() < deadline:
            ready, _, _ = select.select(watched, [], [], 1.0)
            if sock in ready:
                data = sock.recv(65536)
                if not data:
                    break
                if master is not None:
                    write_all(master, data)
            if master is not None and master in ready:
                try:
                    data = os.read(master, 65536)
                except OSError as e:
                    if e.errno != errno.EIO:
                        raise
                    time.sleep(0.01)
                    continue
                sock.sendall(data)
    finally:
        os.unlink(link)
        if fifo_path:
            os.unlink(fifo_path)
    return 0


if __name__ == "__main__":
    sys.exit(main())

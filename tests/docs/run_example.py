#!/usr/bin/env python3
"""Runs one of the guide's examples (docs/examples) as its reader would,
and passes when it exits 0; exit status 77 (a skip) when the example says
the system lacks what it needs.

Usage: run_example.py [--runner RUN-WINE.SH] [--ftp-sandbox SANDBOX.PY]
                      --salt SALT --scratch DIR NAME PROGRAM

What each example gets:
  - ports of the test's own on 127.0.0.1, from the pool the test suites
    take theirs from (tests/support/qm_ports.py);
  - a scratch folder;
  - for datagram_message, a reader and a sender, as two programs;
  - for serial and parallel, a pseudo-terminal whose other side this script
    plays (a modem that answers AT, a printer that answers ACK); under wine
    the terminal is mapped to a COM or LPT name of the wine prefix;
  - for ftp, the FTP tests' sandbox (a network namespace with vsftpd on
    127.0.0.2, whose anonymous users may write in pub).
"""

import argparse
import os
import select
import shutil
import subprocess
import sys
import time
import tty

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import qm_ports  # noqa: E402

TIMEOUT_S = 120


def test_port(name, salt, index=0):
    """A port of this process's own from the pool the tests share (name and
    salt kept for the callers; the pool needs neither)."""
    return qm_ports.block_base() + 2 * index


def command(runner, program, *args):
    return ([runner] if runner else []) + [program] + [str(a) for a in args]


def run(runner, program, *args):
    return subprocess.run(command(runner, program, *args), stdin=subprocess.DEVNULL,
                          timeout=TIMEOUT_S).returncode


def wine_prefix(program):
    return (os.environ.get("WINEPREFIX") or os.environ.get("QM_WINEPREFIX")
            or os.path.join(os.path.dirname(os.path.abspath(program)), "wineprefix"))


class Line:
    """A pseudo-terminal; the example opens its device side by name."""

    def __init__(self, kind, runner, program, start):
        self.master, self.slave = os.openpty()
        tty.setraw(self.master)
        self.link = None
        device = os.ttyname(self.slave)
        if not runner:
            self.name = device
            return
        dosdevices = os.path.join(wine_prefix(program), "dosdevices")
        if not os.path.isdir(dosdevices):
            # The prefix is made on its first use: the example's usage run.
            run(runner, program)
        # COM1-COM9 and LPT1-LPT9 are wine's own; the tests use 10 and up.
        for i in range(246):
            number = 10 + (start + i) % 246
            link = os.path.join(dosdevices, "%s%d" % (kind, number))
            try:
                os.symlink(device, link)
            except FileExistsError:
                continue
            self.link = link
            self.name = "\\\\.\\%s%d" % (kind.upper(), number)
            return
        raise RuntimeError("no free %s name in %s" % (kind, dosdevices))

    def answer(self, request, reply, proc):
        """Waits for `request` from the example and writes `reply`."""
        seen = b""
        deadline = time.monotonic() + 30
        while request not in seen and time.monotonic() < deadline and proc.poll() is None:
            ready, _, _ = select.select([self.master], [], [], 0.1)
            if ready:
                try:
                    seen += os.read(self.master, 4096)
                except OSError:
                    time.sleep(0.01)
        if request in seen:
            os.write(self.master, reply)
        return request in seen

    def close(self):
        if self.link:
            os.unlink(self.link)
        os.close(self.master)
        os.close(self.slave)


def run_with_line(runner, program, kind, request, reply, start):
    line = Line(kind, runner, program, start)
    try:
        proc = subprocess.Popen(command(runner, program, line.name), stdin=subprocess.DEVNULL)
        answered = line.answer(request, reply, proc)
        status = proc.wait(timeout=TIMEOUT_S)
        if not answered:
            print("run_example: the example wrote no %r" % request, file=sys.stderr)
            return 1
        return status
    finally:
        line.close()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--runner", default="")
    parser.add_argument("--salt", required=True)
    parser.add_argument("--scratch", required=True)
    parser.add_argument("--ftp-sandbox", default="")
    parser.add_argument("name")
    parser.add_argument("program")
    args = parser.parse_args()
    name, program, runner = args.name, args.program, args.runner
    port = test_port(name, args.salt)
    scratch = os.path.join(args.scratch, name)
    shutil.rmtree(scratch, ignore_errors=True)
    os.makedirs(scratch)

    if name == "datagram_message":
        reader = subprocess.Popen(command(runner, program, "read", port), stdin=subprocess.DEVNULL)
        # The reader's channel must be open before the message goes; a
        # message that comes early is sent again after the time-out.
        time.sleep(1.0 if runner else 0.3)
        sender = run(runner, program, "send", port + 1, port)
        read = reader.wait(timeout=TIMEOUT_S)
        return 0 if sender == 0 and read == 0 else 1
    if name == "serial":
        return run_with_line(runner, program, "com", b"AT\r", b"OK\r\n", port)
    if name == "parallel":
        return run_with_line(runner, program, "lpt", b"PRINT\n", b"ACK\n", port)
    if name in ("udp", "tcp_server_client", "plain_tcp"):
        return run(runner, program, port)
    if name == "datagram_file":
        return run(runner, program, port, scratch)
    if name == "ftp":
        sys.path.insert(0, os.path.dirname(os.path.abspath(args.ftp_sandbox)))
        import sandbox  # tests/ftp/sandbox.py
        reason = sandbox.unavailable_reason()
        if reason:
            print("run_example: the FTP sandbox " + reason, file=sys.stderr)
            return 77
        return subprocess.run([sys.executable, args.ftp_sandbox] + command(
            runner, program, sandbox.VSFTPD_ADDRESS, "anonymous", "guest@", "pub", scratch),
            stdin=subprocess.DEVNULL, timeout=TIMEOUT_S).returncode
    return run(runner, program)


if __name__ == "__main__":
    sys.exit(main())

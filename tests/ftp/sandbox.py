#!/usr/bin/env python3
"""Runs one FTP test program inside a network namespace of its own.

Usage: sandbox.py [--servers-on-request] [run-wine.sh] PROGRAM [ARGS...]

The FTP client announces the address that the local host name resolves to
and listens there for the server's data connections, on the fixed ports
5000 to 9999. Natively the name resolves to loopback; under wine it resolves
to the machine's own interface address, which no test may send to. So every
test runs in a namespace made for it, where:

  - lo is up and the servers listen on addresses of 127.0.0.0/8;
  - a veth pair carries a test address of 198.18.0.0/15 (a range for tests),
    the only non-loopback address there, which wine reports for the host
    name; natively /etc/hosts of the namespace names the host by it;
  - the root namespace holds a blackhole route for that address as a guard;
  - vsftpd (twice: one of them slowed down) and pyftpdlib run, each on its
    own address with a folder of its own (the test finds them in QM_FTP_*
    variables). With --servers-on-request only those that the test asks
    for start: it writes want-KEY in the folder QM_FTP_REQUESTS names, and
    finds the server's variables in KEY.env there once it listens;
  - under wine a wine server of its own runs, from a prefix that shares the
    tree's drive C but keeps its own registry and server.

Everything is removed when the program ends; what a killed run left behind
is removed by the next run. Without root (port 21, namespaces), or when
only the test list is asked for, the program runs as it is and the FTP
tests skip.
"""

import json
import os
import re
import secrets
import shutil
import signal
import socket
import subprocess
import sys
import time

NAME_PREFIX = "qmftp-"
STATE_DIR = "/run/qmftp"
VSFTPD_ADDRESS = "127.0.0.2"
PYFTPD_ADDRESS = "127.0.0.3"
SLOW_VSFTPD_ADDRESS = "127.0.0.4"
PYFTPD_USER = "qmtester"
HERE = os.path.dirname(os.path.abspath(__file__))
PYFTPD_PYTHON = "/usr/bin/python3"  # Debian's, which has pyftpdlib


def log(message):
    print("sandbox: " + message, file=sys.stderr, flush=True)


def run(*args, check=True, netns=None, **kwargs):
    command = list(args)
    if netns:
        command = ["ip", "netns", "exec", netns] + command
    return subprocess.run(command, check=check, stdout=subprocess.PIPE,
                          stderr=subprocess.PIPE, text=True, **kwargs)


def pid_alive(pid):
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        return True
    return True


class Sandbox:
    def __init__(self, name, address):
        self.name = name
        self.address = address
        self.dir = os.path.join("/tmp", name)
        self.servers = []
        self.wineprefix = None

    # --- the state file lets a later run clean up after a killed one
    def state_path(self):
        return os.path.join(STATE_DIR, self.name + ".json")

    def save_state(self):
        os.makedirs(STATE_DIR, exist_ok=True)
        with open(self.state_path(), "w") as f:
            json.dump({"address": self.address, "dir": self.dir,
                       "wineprefix": self.wineprefix}, f)

    @staticmethod
    def load(name):
        try:
            with open(os.path.join(STATE_DIR, name + ".json")) as f:
                state = json.load(f)
        except (OSError, ValueError):
            state = {}
        box = Sandbox(name, state.get("address"))
        box.dir = state.get("dir") or os.path.join("/tmp", name)
        box.wineprefix = state.get("wineprefix")
        return box

    # --- setting up
    def create(self):
        self.save_state()
        ns = self.name
        run("ip", "link", "set", "lo", "up", netns=ns)
        run("ip", "link", "add", "qmftp0", "type", "veth", "peer", "name", "qmftp1", netns=ns)
        run("ip", "addr", "add", self.address + "/32", "dev", "qmftp0", netns=ns)
        run("ip", "link", "set", "qmftp0", "up", netns=ns)
        run("ip", "link", "set", "qmftp1", "up", netns=ns)
        # The host name of the namespace is its test address, as wine sees
        # it; no lookup leaves the namespace.
        etc = os.path.join("/etc/netns", self.name)
        os.makedirs(etc, exist_ok=True)
        with open(os.path.join(etc, "hosts"), "w") as f:
            f.write("127.0.0.1 localhost\n%s %s\n" % (self.address, socket.gethostname()))
        os.makedirs(self.dir, exist_ok=True)

    def start_vsftpd(self, key, address, extra=""):
        base = os.path.join(self.dir, key.lower())
        root = os.path.join(base, "root")
        pub = os.path.join(root, "pub")
        empty = os.path.join(base, "empty")
        for d in (root, pub, empty):
            os.makedirs(d, exist_ok=True)
        # Anonymous users write only in pub; the root itself stays theirs to
        # read (vsftpd refuses a root that they may write).
        shutil.chown(pub, user="ftp")
        os.chmod(pub, 0o755)
        conf = os.path.join(base, "vsftpd.conf")
        with open(os.path.join(HERE, "vsftpd.conf.in")) as f:
            text = f.read()
        text = (text.replace("@ADDRESS@", address).replace("@ROOT@", root)
                .replace("@EMPTY@", empty).replace("@LOG@", os.path.join(base, "vsftpd.log")))
        with open(conf, "w") as f:
            f.write(text + extra)
        out = open(os.path.join(base, "stderr.log"), "w")
        proc = subprocess.Popen(["ip", "netns", "exec", self.name, "vsftpd", conf],
                                stdin=subprocess.DEVNULL, stdout=out, stderr=out)
        self.servers.append((key, proc, os.path.join(base, "vsftpd.log")))
        return {"QM_FTP_" + key: address, "QM_FTP_%s_ROOT" % key: root}

    def start_pyftpd(self):
        base = os.path.join(self.dir, "pyftpd")
        root = os.path.join(base, "root")
        os.makedirs(root, exist_ok=True)
        password = "pw-" + secrets.token_hex(8)
        log_path = os.path.join(base, "pyftpd.log")
        out = open(log_path, "w")
        proc = subprocess.Popen(
            ["ip", "netns", "exec", self.name, PYFTPD_PYTHON,
             os.path.join(HERE, "pyftpd_server.py"), PYFTPD_ADDRESS, root, PYFTPD_USER],
            stdin=subprocess.PIPE, stdout=out, stderr=out, text=True)
        # The password goes through a pipe, not the command line.
        proc.stdin.write(password + "\n")
        proc.stdin.close()
        self.servers.append(("pyftpdlib", proc, log_path))
        return {"QM_FTP_PYFTPD": PYFTPD_ADDRESS, "QM_FTP_PYFTPD_ROOT": root,
                "QM_FTP_PYFTPD_USER": PYFTPD_USER, "QM_FTP_PYFTPD_PASSWORD": password}

    def wait_listening(self, addresses, timeout_s=20):
        deadline = time.time() + timeout_s
        pending = set(addresses)
        while pending and time.time() < deadline:
            for name, proc, log_path in self.servers:
                if proc.poll() is not None:
                    raise RuntimeError("%s ended at start:\n%s" % (name, read_tail(log_path)))
            listening = run("ss", "-Hltn", netns=self.name).stdout
            pending = {a for a in pending if (a + ":21 ") not in listening}
            if pending:
                time.sleep(0.05)
        if pending:
            raise RuntimeError("no server listens on %s" % ", ".join(sorted(pending)))

    def make_wineprefix(self, base):
        """A prefix with the tree's drive C and a registry of its own: its
        path, not its contents, makes wine start a server of its own."""
        prefix = os.path.join(self.dir, "wineprefix")
        os.makedirs(os.path.join(prefix, "dosdevices"))
        os.symlink(os.path.join(base, "drive_c"), os.path.join(prefix, "drive_c"))
        os.symlink("../drive_c", os.path.join(prefix, "dosdevices", "c:"))
        os.symlink("/", os.path.join(prefix, "dosdevices", "z:"))
        for name in ("system.reg", "user.reg", "userdef.reg", ".update-timestamp"):
            source = os.path.join(base, name)
            if os.path.exists(source):
                shutil.copy2(source, os.path.join(prefix, name))
        self.wineprefix = prefix
        self.save_state()
        return prefix

    # --- servers that start when the test asks for them
    SERVERS = {
        "VSFTPD": lambda box: (box.start_vsftpd("VSFTPD", VSFTPD_ADDRESS), VSFTPD_ADDRESS),
        # Transfers that last long enough to be watched and halted.
        "SLOW_VSFTPD": lambda box: (box.start_vsftpd("SLOW_VSFTPD", SLOW_VSFTPD_ADDRESS,
                                                     "anon_max_rate=4000000\n"),
                                    SLOW_VSFTPD_ADDRESS),
        "PYFTPD": lambda box: (box.start_pyftpd(), PYFTPD_ADDRESS),
    }

    def start_all(self):
        env = {}
        for key in self.SERVERS:
            env.update(self.SERVERS[key](self)[0])
        self.wait_listening([VSFTPD_ADDRESS, SLOW_VSFTPD_ADDRESS, PYFTPD_ADDRESS])
        return env

    def serve_requests(self, proc, requests):
        """Until proc ends: starts each server it asks for, once, and
        answers with the server's variables (or the reason it failed)."""
        answered = set()
        while proc.poll() is None:
            for entry in os.listdir(requests):
                key = entry[len("want-"):] if entry.startswith("want-") else None
                if key is None or key in answered:
                    continue
                answered.add(key)
                try:
                    if key not in self.SERVERS:
                        raise RuntimeError("no server %s" % key)
                    env, address = self.SERVERS[key](self)
                    self.wait_listening([address])
                    text = "".join("%s=%s\n" % item for item in env.items())
                except Exception as e:  # the test reports it
                    text = "QM_FTP_ERROR=%s\n" % str(e).replace("\n", " ")
                path = os.path.join(requests, key + ".env")
                with open(path + ".part", "w") as f:
                    f.write(text)
                os.rename(path + ".part", path)
            try:
                proc.wait(timeout=0.02)
            except subprocess.TimeoutExpired:
                pass
        return proc.returncode

    # --- tearing down, on every path and for stale sandboxes
    def destroy(self):
        for name, proc, _ in self.servers:
            if proc.poll() is None:
                proc.terminate()
        for name, proc, _ in self.servers:
            try:
                proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                proc.kill()
                proc.wait()
        # Whatever else still runs in the namespace was started for it,
        # the wine server of the sandbox's prefix too: the prefix goes with
        # the sandbox, so nothing of the server's needs saving (and its
        # graceful stop, wineserver -k, waits half a second for nothing).
        pids = run("ip", "netns", "pids", self.name, check=False).stdout.split()
        for pid in pids:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        run("ip", "netns", "del", self.name, check=False)
        if self.address:
            run("ip", "route", "del", "blackhole", self.address + "/32", check=False)
        shutil.rmtree(os.path.join("/etc/netns", self.name), ignore_errors=True)
        shutil.rmtree(self.dir, ignore_errors=True)
        try:
            os.remove(self.state_path())
        except OSError:
            pass


def read_tail(path, limit=4000):
    try:
        with open(path, errors="replace") as f:
            return f.read()[-limit:]
    except OSError:
        return ""


def reap_stale():
    """Removes the sandboxes of runs that were killed."""
    listed = run("ip", "netns", "list", check=False).stdout
    names = set(re.findall(r"^(%s\d+)\b" % re.escape(NAME_PREFIX), listed, re.M))
    if os.path.isdir(STATE_DIR):
        for entry in os.listdir(STATE_DIR):
            if entry.startswith(NAME_PREFIX) and entry.endswith(".json"):
                names.add(entry[:-len(".json")])
    for name in sorted(names):
        pid = int(name[len(NAME_PREFIX):])
        if not pid_alive(pid):
            Sandbox.load(name).destroy()


def claim_address():
    """A test address that no other sandbox holds: adding its blackhole
    route in the root namespace succeeds for one claimant only."""
    seed = os.getpid()
    for attempt in range(512):
        n = (seed + attempt * 7919) % (2 * 254 * 254)
        address = "198.%d.%d.%d" % (18 + n // (254 * 254), 1 + n // 254 % 254, 1 + n % 254)
        if run("ip", "route", "add", "blackhole", address + "/32", check=False).returncode == 0:
            return address
    raise RuntimeError("no free test address")


def unavailable_reason():
    if os.geteuid() != 0:
        return "needs root (FTP servers on port 21, a network namespace per test)"
    if shutil.which("ip") is None:
        return "needs iproute2"
    return None


def main():
    argv = sys.argv[1:]
    on_request = bool(argv) and argv[0] == "--servers-on-request"
    if on_request:
        argv = argv[1:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    wine = os.path.basename(argv[0]) == "run-wine.sh"
    if "--gtest_list_tests" in argv:
        os.execvp(argv[0], argv)
    reason = unavailable_reason()
    if reason:
        os.environ["QM_FTP_SKIP"] = reason
        os.execvp(argv[0], argv)
    for tool in ("vsftpd", "ss"):
        if shutil.which(tool) is None:
            log("%s is missing: scripts/setup installs it" % tool)
            return 1

    reap_stale()
    name = NAME_PREFIX + str(os.getpid())
    made = run("ip", "netns", "add", name, check=False)
    if made.returncode != 0:
        # A system without network namespaces (a container without the
        # right to make them): the tests skip and say why.
        os.environ["QM_FTP_SKIP"] = "cannot make a network namespace: " + made.stderr.strip()
        os.execvp(argv[0], argv)
    box = Sandbox(name, None)
    box.save_state()
    try:
        box.address = claim_address()
    except Exception:
        box.destroy()
        raise
    # A ctest time-out or an interrupt still removes the sandbox.
    for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
        signal.signal(sig, lambda signum, frame: sys.exit(128 + signum))
    status = 1
    try:
        box.create()
        env = dict(os.environ, QM_FTP_SANDBOX=name, QM_FTP_LOCAL_ADDRESS=box.address)
        requests = os.path.join(box.dir, "requests")
        if on_request:
            os.makedirs(requests)
            env["QM_FTP_REQUESTS"] = requests
        else:
            env.update(box.start_all())
        if wine:
            program_dir = os.path.dirname(os.path.abspath(argv[1]))
            base = os.environ.get("QM_WINEPREFIX") or os.path.join(program_dir, "wineprefix")
            if not os.path.exists(os.path.join(base, "system.reg")):
                # The tree's own prefix is made once, as for every wine test.
                subprocess.run([argv[0], "cmd", "/c", "exit"], stdin=subprocess.DEVNULL,
                               stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=False,
                               env=dict(os.environ, WINEPREFIX=base))
            env["WINEPREFIX"] = box.make_wineprefix(base)
        proc = subprocess.Popen(["ip", "netns", "exec", name] + argv, env=env,
                                stdin=subprocess.DEVNULL)
        try:
            status = box.serve_requests(proc, requests) if on_request else proc.wait()
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
        if status != 0:
            for server, _, log_path in box.servers:
                log("%s log (tail):\n%s" % (server, read_tail(log_path)))
    except Exception as e:  # the sandbox failed, not the test
        log("cannot set up: %s" % e)
        status = 1
    finally:
        box.destroy()
    return status


if __name__ == "__main__":
    sys.exit(main())

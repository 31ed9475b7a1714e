"""The lossy link of the C++ tests (netns.h) for Python tests: a network
namespace of the test's own that relays UDP between two endpoints of this
system and drops and copies datagrams at random on the way.

    with LossyLink("my-test") as link:
        to_b, to_a = link.relay(port_a, port_b)
        link.impair(loss_per_mille=50, dup_per_mille=50)
        # a sends to (link.peer_address, to_b); b to (link.peer_address, to_a);
        # both bind link.local_address.

Raises LinkUnavailable (the caller skips) where namespaces cannot be made.
"""
import hashlib
import os
import socket
import subprocess
import time

HERE = os.path.dirname(os.path.abspath(__file__))
STATE_DIR = "/tmp/qm-netns"


class LinkUnavailable(Exception):
    pass


class LossyLink:
    def __init__(self, tag):
        # A name of the caller's own, as the C++ fixture makes one.
        self.name = "qm" + hashlib.sha256(("py/" + tag).encode()).hexdigest()[:8]
        self.control = None

    def __enter__(self):
        status = os.path.join(STATE_DIR, self.name + ".status")
        if os.path.exists(status):
            os.remove(status)
        subprocess.run(["/bin/sh", os.path.join(HERE, "netns.sh"), "up", self.name, STATE_DIR,
                        os.path.join(HERE, "netns_peer.py")], check=False)
        words = open(status).read().split() if os.path.exists(status) else ["fail"]
        if words[0] == "skip":
            raise LinkUnavailable(" ".join(words[1:]))
        if words[0] != "ok":
            self._down()
            raise RuntimeError("namespace fixture: " + " ".join(words))
        self.local_address, self.peer_address, port = words[1], words[2], int(words[3])
        self.control = socket.create_connection((self.peer_address, port), timeout=10)
        self.stream = self.control.makefile("rw", newline="\n")
        return self

    def __exit__(self, *exc):
        if self.control:
            self.control.close()
        self._down()

    def _down(self):
        subprocess.run(["/bin/sh", os.path.join(HERE, "netns.sh"), "down", self.name, STATE_DIR],
                       check=False)

    def command(self, line):
        self.stream.write(line + "\n")
        self.stream.flush()
        return self.stream.readline().strip()

    def impair(self, loss_per_mille, dup_per_mille):
        reply = self.command("impair %d %d" % (loss_per_mille, dup_per_mille))
        if reply != "ok":
            raise RuntimeError("impair: " + reply)

    def keep_for(self, seconds):
        reply = self.command("lifetime %d" % seconds)
        if reply != "ok":
            raise RuntimeError("lifetime: " + reply)

    def impaired(self):
        words = self.command("impaired").split()
        return int(words[1]), int(words[2])

    def relay(self, port_a, port_b, delay_ms=0, jitter_ms=0):
        reply = self.command("relay %s %d %s %d %d %d" % (self.local_address, port_a,
                                                          self.local_address, port_b,
                                                          delay_ms, jitter_ms))
        words = reply.split()
        if words[:1] != ["ok"]:
            raise RuntimeError("relay: " + reply)
        return int(words[1]), int(words[2])

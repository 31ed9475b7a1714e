"""The host inside a test's network namespace (see netns.sh).

It answers echo requests through its system until told not to, notes the
echo requests it receives, and opens or accepts TCP connections on request.
The test drives it over one control connection, a line per command and a
line per reply; when that connection ends, so does the peer.

Commands:
  echo on|off          answer echo requests, or not
  echo delay MS        answer each echo request MS milliseconds late (the
                       system's own answers off)
  sysctl KEY VALUE     set a setting of the namespace (net.* only)
  connect HOST PORT    open a connection and keep it; replies "ok LOCAL_PORT"
  connect-many HOST PORT FIRST COUNT
                       open COUNT connections and keep them, the i-th from
                       the address FIRST + i; replies "ok COUNT"
  listen PORT          accept connections on PORT and keep them
  drop-from ADDR PORT  the namespace's system drops what arrives from ADDR
                       (from its TCP port PORT only, unless PORT is 0)
  seen                 "seen ID:SEQ ..." of the echo requests received
  forget               forget the echo requests received so far
  impair LOSS DUP      drop LOSS and copy DUP of every thousand UDP datagrams,
                       at random (nftables numgen), on their way over the
                       link: each datagram that enters the namespace may be
                       lost, each that leaves it may arrive twice; 0 0 ends
                       it. Replaces the settings before.
  impaired             "impaired DROPPED COPIED": datagrams so far
  lifetime SECONDS     end this many seconds from now (else 300 after the
                       start), for runs longer than a test
  relay AHOST APORT BHOST BPORT DELAY JITTER
                       forwards UDP between A and B, two endpoints of the
                       test's system: what arrives at the first port goes
                       to B from the second, what arrives at the second
                       goes to A from the first, each datagram DELAY ms
                       later, give or take up to JITTER ms (so jitter also
                       reorders). Replies "ok FIRST SECOND". Every datagram
                       between A and B crosses the link twice, once each
                       way, so the impairment strikes each once.
"""
import heapq
import ipaddress
import os
import random
import re
import subprocess
import resource
import selectors
import socket
import subprocess
import sys
import threading
import time

LIFETIME_S = 300
IMPAIR_TABLE = 'qm_impair'


def impair(address, loss, dup):
    """Loss on the way in, copies on the way out, UDP only: the control
    connection stays whole."""
    local = str(ipaddress.IPv4Address(address) - 1)  # this /30's other end
    subprocess.run(['nft', 'delete', 'table', 'ip', IMPAIR_TABLE],
                   stderr=subprocess.DEVNULL, check=False)
    if loss <= 0 and dup <= 0:
        return
    def chance(per_mille):  # nothing for 0, everything for 1000
        return '' if per_mille >= 1000 else 'numgen random mod 1000 < %d ' % per_mille

    rules = ['table ip %s {' % IMPAIR_TABLE]
    if loss > 0:
        # The ct expression makes the namespace reassemble fragments before
        # this chain: a datagram is lost whole, not one of its fragments.
        rules += [' chain lose {',
                  '  type filter hook prerouting priority 0; policy accept;',
                  '  ct state invalid counter',
                  '  ip saddr %s meta l4proto udp %scounter drop' % (local, chance(loss)),
                  ' }']
    if dup > 0:
        rules += [' chain copy {',
                  '  type filter hook postrouting priority 0; policy accept;',
                  '  ip daddr %s meta l4proto udp %scounter dup to %s' % (local, chance(dup), local),
                  ' }']
    rules = '\n'.join(rules + ['}', ''])
    done = subprocess.run(['nft', '-f', '-'], input=rules.encode(),
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
    if done.returncode != 0:
        raise RuntimeError('nft: ' + done.stderr.decode().replace('\n', ' '))


def impaired():
    out = subprocess.run(['nft', 'list', 'table', 'ip', IMPAIR_TABLE],
                         stdout=subprocess.PIPE, stderr=subprocess.DEVNULL).stdout.decode()
    def count(chain):
        m = re.search(r'chain %s \{[^}]*numgen[^}]*counter packets (\d+)' % chain, out)
        return int(m.group(1)) if m else 0

    return 'impaired %d %d' % (count('lose'), count('copy'))


class Relay:
    """Two UDP sockets on the namespace's address and a thread that passes
    datagrams between them after their delay."""

    def __init__(self, address, a, b, delay_ms, jitter_ms):
        self.a, self.b = a, b
        self.delay, self.jitter = delay_ms / 1000.0, jitter_ms / 1000.0
        self.face_a = self._socket(address)
        self.face_b = self._socket(address)
        self.ports = (self.face_a.getsockname()[1], self.face_b.getsockname()[1])
        threading.Thread(target=self._run, daemon=True).start()

    @staticmethod
    def _socket(address):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 21)
        s.bind((address, 0))
        s.setblocking(False)
        return s

    def _run(self):
        sel = selectors.DefaultSelector()
        sel.register(self.face_a, selectors.EVENT_READ, (self.face_b, self.b))
        sel.register(self.face_b, selectors.EVENT_READ, (self.face_a, self.a))
        due = []  # (time, order, socket, destination, datagram)
        order = 0
        while True:
            wait = None
            if due:
                wait = max(0.0, due[0][0] - time.monotonic())
            for key, _ in sel.select(timeout=wait):
                out, dest = key.data
                while True:
                    try:
                        data = key.fileobj.recv(65536)
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        break
                    if self.delay <= 0 and self.jitter <= 0:
                        self._send(out, data, dest)
                        continue
                    at = time.monotonic() + max(0.0, self.delay + random.uniform(-self.jitter,
                                                                           self.jitter))
                    order += 1
                    heapq.heappush(due, (at, order, out, dest, data))
            now = time.monotonic()
            while due and due[0][0] <= now:
                _, _, out, dest, data = heapq.heappop(due)
                self._send(out, data, dest)

    @staticmethod
    def _send(out, data, dest):
        try:
            out.sendto(data, dest)
        except OSError:
            pass  # a full queue or a closed peer: lost, as on a link




def main():
    address, control_port, ready = sys.argv[1], int(sys.argv[2]), sys.argv[3]
    # Room for the thousand connections that a test may ask for.
    _, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (min(hard, 65536), hard))
    lifetime = [threading.Timer(LIFETIME_S, lambda: os._exit(3))]
    lifetime[0].start()

    seen = []
    lock = threading.Lock()
    raw = socket.socket(socket.AF_INET, socket.SOCK_RAW, socket.IPPROTO_ICMP)
    delay = {'s': None}  # seconds of a late answer, or None

    def checksum(data):
        if len(data) % 2:
            data += b'\0'
        total = sum(data[i] << 8 | data[i + 1] for i in range(0, len(data), 2))
        while total >> 16:
            total = (total & 0xFFFF) + (total >> 16)
        return ~total & 0xFFFF

    def answer_late(message, sender, seconds):
        reply = bytearray(message)
        reply[0] = 0
        reply[2:4] = b'\0\0'
        reply[2:4] = checksum(bytes(reply)).to_bytes(2, 'big')
        timer = threading.Timer(seconds, lambda: raw.sendto(bytes(reply), (sender, 0)))
        timer.daemon = True
        timer.start()

    def sniff():
        while True:
            data, sender = raw.recvfrom(65535)
            ihl = (data[0] & 15) * 4
            if len(data) >= ihl + 8 and data[ihl] == 8:
                ident = data[ihl + 4] | data[ihl + 5] << 8
                seq = data[ihl + 6] | data[ihl + 7] << 8
                with lock:
                    seen.append((ident, seq))
                    seconds = delay['s']
                if seconds is not None:
                    answer_late(data[ihl:], sender[0], seconds)

    threading.Thread(target=sniff, daemon=True).start()

    kept = []
    # One thread reads and drops what arrives on every kept connection (an
    # epoll selector takes registrations while it waits).
    drained = selectors.EpollSelector()

    def drain_loop():
        while True:
            for key, _ in drained.select(timeout=1):
                conn = key.fileobj
                try:
                    data = conn.recv(65536)
                except BlockingIOError:
                    continue
                except OSError:
                    data = b''
                if not data:
                    drained.unregister(conn)

    def drain(conn):
        conn.setblocking(False)
        drained.register(conn, selectors.EVENT_READ)

    threading.Thread(target=drain_loop, daemon=True).start()

    def accept_loop(listener):
        while True:
            conn, _ = listener.accept()
            kept.append(conn)
            drain(conn)

    def handle(words):
        if words[:2] == ['echo', 'delay'] and len(words) == 3:
            with open('/proc/sys/net/ipv4/icmp_echo_ignore_all', 'w') as f:
                f.write('1')
            with lock:
                delay['s'] = int(words[2]) / 1000.0
            return 'ok'
        if words[:1] == ['echo'] and len(words) == 2:
            with lock:
                delay['s'] = None
            with open('/proc/sys/net/ipv4/icmp_echo_ignore_all', 'w') as f:
                f.write('0' if words[1] == 'on' else '1')
            return 'ok'
        if words[:1] == ['sysctl'] and len(words) >= 3 and words[1].startswith('net.'):
            with open('/proc/sys/' + words[1].replace('.', '/'), 'w') as f:
                f.write(' '.join(words[2:]))
            return 'ok'
        if words[:1] == ['connect'] and len(words) == 3:
            conn = socket.create_connection((words[1], int(words[2])), timeout=5)
            conn.settimeout(None)
            kept.append(conn)
            port = conn.getsockname()[1]
            drain(conn)
            return 'ok %d' % port
        if words[:1] == ['connect-many'] and len(words) == 5:
            first = ipaddress.IPv4Address(words[3])
            count = int(words[4])
            for i in range(count):
                conn = socket.socket()
                conn.bind((str(first + i), 0))
                conn.settimeout(5)
                conn.connect((words[1], int(words[2])))
                kept.append(conn)
                drain(conn)
            return 'ok %d' % count
        if words[:1] == ['listen'] and len(words) == 2:
            listener = socket.socket()
            listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            listener.bind((address, int(words[1])))
            listener.listen(8)
            kept.append(listener)
            threading.Thread(target=accept_loop, args=(listener,), daemon=True).start()
            return 'ok'
        if words[:1] == ['drop-from'] and len(words) == 3:
            match = 'ip saddr %s' % ipaddress.IPv4Address(words[1])
            if int(words[2]):
                match += ' tcp sport %d' % int(words[2])
            rules = ('table inet qm_vanish {\n'
                     ' chain input { type filter hook input priority 0;\n'
                     '  %s drop\n }\n}\n' % match)
            subprocess.run(['nft', '-f', '-'], input=rules.encode(), check=True,
                           timeout=10)
            return 'ok'
        if words == ['seen']:
            with lock:
                return ' '.join(['seen'] + ['%d:%d' % s for s in seen])
        if words[:1] == ['impair'] and len(words) == 3:
            impair(address, int(words[1]), int(words[2]))
            return 'ok'
        if words[:1] == ['lifetime'] and len(words) == 2:
            lifetime[0].cancel()
            lifetime[0] = threading.Timer(int(words[1]), lambda: os._exit(3))
            lifetime[0].start()
            return 'ok'
        if words == ['impaired']:
            return impaired()
        if words[:1] == ['relay'] and len(words) == 7:
            relay = Relay(address, (words[1], int(words[2])), (words[3], int(words[4])),
                          int(words[5]), int(words[6]))
            kept.append(relay)
            return 'ok %d %d' % relay.ports
        if words == ['forget']:
            with lock:
                seen.clear()
            return 'ok'
        return 'err unknown command'

    control = socket.socket()
    control.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    control.bind((address, control_port))
    control.listen(1)
    with open(ready + '.tmp', 'w'):
        pass
    os.rename(ready + '.tmp', ready)

    control.settimeout(60)
    conn, _ = control.accept()
    conn.settimeout(None)
    stream = conn.makefile('rw', newline='\n')
    for line in stream:
        try:
            reply = handle(line.split())
        except Exception as e:  # the test reads the reason
            reply = 'err %s' % e
        stream.write(reply + '\n')
        stream.flush()
    os._exit(0)


if __name__ == '__main__':
    main()

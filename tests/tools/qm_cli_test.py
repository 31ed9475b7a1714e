#!/usr/bin/env python3
"""qm run as a user runs it: real loopback peers, files, texts, usage errors.

usage: qm_cli_test.py QM [EMULATOR]
EMULATOR runs Windows programs (the wine runner) for qm.exe.
"""
import hashlib
import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

QM = None
EMULATOR = None
BASE_PORT = 0


def command(*args):
    cmd = [QM, *args]
    return [EMULATOR, *cmd] if EMULATOR else cmd


def run(*args, input_bytes=None, timeout=60, env=None):
    return subprocess.run(command(*args), input=input_bytes, capture_output=True, timeout=timeout,
                          env=env)


def utf8_env():
    env = dict(os.environ)
    env["LC_ALL"] = "C.UTF-8"
    env["LANG"] = "C.UTF-8"
    return env


def gb(text):
    return text.encode("gb2312")


class Usage(unittest.TestCase):
    def test_help_lists_every_command_group(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        out = r.stdout.decode()
        for group in ["tb listen", "tb send-file", "udp send", "ping", "tcp serve", "ftp",
                      "des encrypt", "rc4 decrypt169", "conv gb2utf8", "serial recv", "lpt send",
                      "info", "errmsg", "demo"]:
            self.assertIn(group, out)

    def test_command_help_shows_its_options(self):
        r = run("tb", "send", "--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"--to HOST:PORT", r.stdout)
        self.assertIn(b"--encoding", r.stdout)

    def test_bad_arguments_print_usage_and_exit_2(self):
        cases = [
            ("bogus",),
            ("tb",),
            ("tb", "send"),
            ("tb", "send", "--to", "nohostport", "x"),
            ("tb", "send", "--to", "127.0.0.1:5000", "--timeout", "soon", "x"),
            ("tb", "listen", "--port", "40000"),
            ("tb", "listen", "--no-such-option"),
            ("des", "encrypt", "--key"),
            ("errmsg", "tb"),
            ("errmsg", "nofamily", "5"),
            ("errmsg", "tb", "five"),
            ("ftp", "--host", "127.0.0.1", "teleport"),
        ]
        for args in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, (r.stdout, r.stderr))
                self.assertTrue(r.stderr.startswith(b"qm: "), r.stderr)


class ErrorTexts(unittest.TestCase):
    def test_texts_of_each_family_as_gb2312_bytes(self):
        cases = [
            ("tb", "74", gb("等待超时")),
            ("tb", "-41", gb("发送失败,对方crc校验失败")),
            ("tb", "5", b"5"),
            ("tcp", "-36", gb("此连接已经断开!")),
            ("tcp", "0", b"0"),
            ("ftp", "-550", gb("文件不存在，或者路径不正确")),
            ("ftp", "118", gb("传输成功")),
            ("ftp", "-331", b"-331"),
        ]
        for family, code, expected in cases:
            with self.subTest(family=family, code=code):
                r = run("errmsg", family, code, "--hex")
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stdout.strip().decode(), expected.hex().upper())

    def test_text_in_the_terminals_encoding(self):
        if EMULATOR:
            self.skipTest("the console code page of wine is not the terminal's")
        r = run("errmsg", "tb", "78", env=utf8_env())
        self.assertEqual(r.stdout.decode("utf-8").strip(), "传输成功")


class Ciphers(unittest.TestCase):
    def test_des_round_trip_and_determinism(self):
        for text in ["hello", "eight by", "a longer text of several blocks"]:
            with self.subTest(text=text):
                first = run("des", "encrypt", "--key", "k3y", text)
                second = run("des", "encrypt", "--key", "k3y", text)
                self.assertEqual(first.returncode, 0, first.stderr)
                self.assertEqual(first.stdout, second.stdout)
                cipher = first.stdout.strip().decode()
                # 01 01 and the cipher bytes; FF and digits when a cipher byte is zero
                self.assertTrue(cipher.startswith("0101") or cipher.startswith("FF"), cipher)
                back = run("des", "decrypt", "--key", "k3y", cipher, "--hex")
                self.assertEqual(back.returncode, 0, back.stderr)
                self.assertEqual(bytes.fromhex(back.stdout.strip().decode()), text.encode())

    def test_des_refuses_a_long_key(self):
        r = run("des", "encrypt", "--key", "eightchr", "text")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"Encrypt failed", r.stderr)

    def test_stream_cipher_round_trip_from_standard_input(self):
        enc = run("rc4", "encrypt", "--key", "secret", "-", input_bytes=b"stream text\n")
        self.assertEqual(enc.returncode, 0, enc.stderr)
        hex_text = enc.stdout.strip().decode()
        self.assertEqual(len(hex_text), 2 * len("stream text"))
        self.assertEqual(hex_text, hex_text.upper())
        dec = run("rc4", "decrypt", "--key", "secret", hex_text, "--hex")
        self.assertEqual(bytes.fromhex(dec.stdout.strip().decode()), b"stream text")
        bad = run("rc4", "decrypt", "--key", "secret", hex_text.lower() + "zz")
        self.assertEqual(bad.returncode, 1)

    def test_conversion_round_trip(self):
        chinese = gb("中文")
        r = run("conv", "gb2utf8", "--hex-in", chinese.hex(), "--hex")
        self.assertEqual(r.stdout.strip().decode(), "E4B8ADE69687")
        r = run("conv", "utf82gb", "--hex-in", "E4B8ADE69687", "--hex")
        self.assertEqual(r.stdout.strip().decode(), chinese.hex().upper())


class Peers(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qm-cli-")

    def start(self, *args):
        return subprocess.Popen(command(*args), stdout=subprocess.PIPE, stderr=subprocess.PIPE)

    def finish(self, proc, timeout=60):
        try:
            out, err = proc.communicate(timeout=timeout)
        except subprocess.TimeoutExpired:
            proc.kill()
            out, err = proc.communicate()
        return proc.returncode, out, err

    def test_a_file_sent_with_send_file_arrives_intact(self):
        # The text form carries text: a file of ASCII lines (a character of
        # two bytes could be split between two blocks).
        text = b"".join(b"line %06d of a text file\r\n" % i for i in range(40000))
        for encoding, crc, port, data in [("ansi", "32", BASE_PORT, os.urandom(3 * 1024 * 1024 + 123)),
                                          ("utf-8", "16", BASE_PORT + 1, text)]:
            with self.subTest(encoding=encoding):
                source = os.path.join(self.dir, "source-" + encoding)
                target = os.path.join(self.dir, "target-" + encoding)
                with open(source, "wb") as f:
                    f.write(data)
                receiver = self.start("tb", "recv-file", "--port", str(port), "--encoding", encoding,
                                      "--crc", crc, target)
                time.sleep(1.0)
                sender = run("tb", "send-file", "--to", "127.0.0.1:%d" % port, "--encoding",
                             encoding, "--crc", crc, source, timeout=120)
                code, out, err = self.finish(receiver)
                self.assertEqual(sender.returncode, 0, (sender.stdout, sender.stderr))
                self.assertIn(b"state 78", sender.stdout)
                self.assertEqual(code, 0, (out, err))
                with open(target, "rb") as f:
                    self.assertEqual(f.read(), data)

    def test_a_short_message_is_acknowledged_and_printed(self):
        port = BASE_PORT + 2
        listener = self.start("tb", "listen", "--port", str(port), "--count", "1", "--hex")
        time.sleep(1.0)
        sent = run("tb", "send", "--to", "127.0.0.1:%d" % port, "--hex", gb("你好").hex())
        code, out, err = self.finish(listener)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertEqual(code, 0, err)
        self.assertIn(gb("你好").hex().upper().encode(), out)

    def test_a_message_nobody_acknowledges_fails_with_the_time_out_text(self):
        r = run("tb", "send", "--to", "127.0.0.1:%d" % (BASE_PORT + 3), "--attempts", "1",
                "--timeout", "200", "hello")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"TB_SendShortMsg failed: 74", r.stderr)

    def test_udp_datagram(self):
        port = BASE_PORT + 4
        receiver = self.start("udp", "recv", "--port", str(port), "--timeout", "20000")
        time.sleep(0.8)
        for _ in range(20):
            run("udp", "send", "--to", "127.0.0.1:%d" % port, "datagram")
            if receiver.poll() is not None:
                break
            time.sleep(0.3)
        code, out, err = self.finish(receiver)
        self.assertEqual(code, 0, err)
        self.assertIn(b"8 bytes: datagram", out)

    def test_tcp_server_echoes_to_the_client(self):
        port = BASE_PORT + 5
        server = self.start("tcp", "serve", "--port", str(port), "--echo", "--count", "1")
        time.sleep(1.0)
        client = run("tcp", "connect", "127.0.0.1:%d" % port, "ping-pong", "--wait", "1500")
        code, out, err = self.finish(server)
        self.assertEqual(client.returncode, 0, client.stderr)
        self.assertIn(b"reply, 9 bytes: ping-pong", client.stdout)
        self.assertEqual(code, 0, err)
        self.assertIn(b"9 bytes: ping-pong", out)

    def test_ping_loopback(self):
        r = run("ping", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stdout)
        self.assertIn(b"answers", r.stdout)


FTP_SERVER = r"""
import sys
from pyftpdlib.authorizers import DummyAuthorizer
from pyftpdlib.handlers import FTPHandler, ThrottledDTPHandler
from pyftpdlib.servers import FTPServer
host, root, password = sys.argv[1], sys.argv[2], sys.argv[3]
authorizer = DummyAuthorizer()
authorizer.add_user("qm", password, root, perm="elradfmwMT")
dtp = ThrottledDTPHandler
dtp.read_limit = dtp.write_limit = 2 * 1024 * 1024  # slow enough to interrupt
handler = FTPHandler
handler.authorizer = authorizer
handler.auth_failed_timeout = 0
handler.dtp_handler = dtp
try:
    server = FTPServer((host, 21), handler)
except OSError as e:
    print("cannot listen: %s" % e, flush=True)
    sys.exit(1)
print("ready", flush=True)
server.serve_forever()
"""


class Ftp(unittest.TestCase):
    """qm ftp against a real server on a loopback address of this tree's own."""

    @classmethod
    def setUpClass(cls):
        if EMULATOR:
            raise unittest.SkipTest("under wine the data connection goes to a non-loopback address")
        if os.geteuid() != 0:
            raise unittest.SkipTest("an FTP server on port 21 needs root")
        if subprocess.run(["/usr/bin/python3", "-c", "import pyftpdlib"]).returncode != 0:
            raise unittest.SkipTest("pyftpdlib is not installed")
        cls.root = tempfile.mkdtemp(prefix="qm-ftp-")
        cls.host = "127.0.0.%d" % (100 + BASE_PORT % 100)
        cls.password = os.urandom(8).hex()
        cls.server = subprocess.Popen(["/usr/bin/python3", "-c", FTP_SERVER, cls.host, cls.root,
                                       cls.password], stdout=subprocess.PIPE,
                                      stderr=subprocess.DEVNULL)
        first = cls.server.stdout.readline().strip()
        if first != b"ready":
            cls.server.kill()
            # A system FTP server listening on every address takes port 21.
            raise unittest.SkipTest("the test's FTP server on %s:21 did not start: %s"
                                    % (cls.host, first.decode(errors="replace")))

    @classmethod
    def tearDownClass(cls):
        cls.server.kill()
        cls.server.wait()

    def ftp(self, *args, timeout=60):
        env = dict(os.environ, QM_FTP_PASSWORD=self.password)
        return run("ftp", "--host", self.host, "--user", "qm", *args, timeout=timeout, env=env)

    def test_files_go_up_and_come_back_intact(self):
        local = os.path.join(self.root, "..", os.path.basename(self.root) + "-up.bin")
        back = local + ".back"
        data = os.urandom(1024 * 1024 + 77)
        with open(local, "wb") as f:
            f.write(data)
        up = self.ftp("put", local, "up.bin")
        self.assertEqual(up.returncode, 0, (up.stdout, up.stderr))
        self.assertIn(b"state 118", up.stdout)
        down = self.ftp("get", "up.bin", back)
        self.assertEqual(down.returncode, 0, (down.stdout, down.stderr))
        with open(back, "rb") as f:
            self.assertEqual(f.read(), data)

    def test_directory_commands(self):
        self.assertEqual(self.ftp("pwd").stdout.strip(), b"/")
        self.assertEqual(self.ftp("mkdir", "made").returncode, 0)
        self.assertTrue(os.path.isdir(os.path.join(self.root, "made")))
        with open(os.path.join(self.root, "old.txt"), "wb") as f:
            f.write(b"x")
        self.assertEqual(self.ftp("mv", "old.txt", "made/new.txt").returncode, 0)
        self.assertTrue(os.path.exists(os.path.join(self.root, "made", "new.txt")))
        self.assertEqual(self.ftp("rm", "made/new.txt").returncode, 0)
        missing = self.ftp("rm", "made/new.txt")
        self.assertEqual(missing.returncode, 1)
        self.assertIn(b"-550", missing.stderr)

    def test_a_listing_shows_the_folder(self):
        listed = os.path.join(self.root, "many")
        os.mkdir(listed)
        # A listing long enough that its 226 comes in a reply of its own.
        for i in range(1000):
            open(os.path.join(listed, "entry%04d" % i), "wb").close()
        r = run("ftp", "--host", self.host, "--user", "qm", "--dir", "many", "ls",
                env=dict(os.environ, QM_FTP_PASSWORD=self.password))
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"entry0000", r.stdout)

    def test_ctrl_c_halts_a_download(self):
        big = os.path.join(self.root, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(40 * 1024 * 1024))
        target = big + ".down"
        env = dict(os.environ, QM_FTP_PASSWORD=self.password)
        proc = subprocess.Popen(command("ftp", "--host", self.host, "--user", "qm", "get", "big.bin",
                                        target), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=env)
        deadline = time.time() + 20
        while time.time() < deadline and (not os.path.exists(target) or os.path.getsize(target) == 0):
            time.sleep(0.1)
        proc.send_signal(signal.SIGINT)
        out, err = proc.communicate(timeout=30)
        self.assertEqual(proc.returncode, 130, (out, err))
        self.assertIn(b"halted", err)
        self.assertLess(os.path.getsize(target), 40 * 1024 * 1024)


class SerialPort(unittest.TestCase):
    """qm serial on a pseudo-terminal that stands in for the line."""

    def setUp(self):
        if EMULATOR:
            self.skipTest("the wine suite maps COM ports in its own tests")
        import pty
        self.master, slave = pty.openpty()
        self.device = os.ttyname(slave)
        os.close(slave)

    def tearDown(self):
        os.close(self.master)

    def test_send_writes_the_bytes_to_the_line(self):
        r = run("serial", "send", "--device", self.device, "--baud", "115200", "--hex", "48656C6C6F00FF")
        self.assertEqual(r.returncode, 0, r.stderr)
        got = b""
        deadline = time.time() + 5
        while len(got) < 7 and time.time() < deadline:
            got += os.read(self.master, 64)
        self.assertEqual(got, b"Hello\x00\xff")

    def test_recv_prints_what_arrives(self):
        proc = subprocess.Popen(command("serial", "recv", "--device", self.device, "--count", "5",
                                        "--timeout", "8000"), stdout=subprocess.PIPE,
                                stderr=subprocess.PIPE)
        time.sleep(1.0)
        os.write(self.master, b"12345")
        out, err = proc.communicate(timeout=20)
        self.assertEqual(proc.returncode, 0, err)
        self.assertEqual(out, b"12345")


def main():
    global QM, EMULATOR
    global BASE_PORT
    QM = sys.argv[1]
    EMULATOR = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None
    # Ports of this build tree's own, so that two trees can test at once.
    digest = hashlib.sha1(os.path.abspath(QM).encode()).hexdigest()
    BASE_PORT = 12000 + int(digest, 16) % 9000
    unittest.main(argv=[sys.argv[0], "-v"])


if __name__ == "__main__":
    main()

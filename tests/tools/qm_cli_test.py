#!/usr/bin/env python3
"""qm run as a person runs it: at a terminal (a pseudo-terminal, for the
progress bar and Ctrl-C), through pipes (for '-' and --json), against real
peers on loopback, and with the README's examples as they are written.

usage: qm_cli_test.py QM [EMULATOR]
EMULATOR runs Windows programs (the wine runner) for qm.exe.
"""
import json
import os
import re
import shlex
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))),
                                "support"))
import qm_ports  # noqa: E402

try:
    import pexpect
except ImportError:  # Debian's package is for Debian's interpreter
    if sys.executable != "/usr/bin/python3" and os.path.exists("/usr/bin/python3"):
        os.execv("/usr/bin/python3", ["/usr/bin/python3"] + sys.argv)
    raise

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
QM = None
EMULATOR = None
BASE_PORT = 0
# Wine takes a few seconds to start a program on a busy machine.
START_S = 3.0
# A stop takes about a second; that is measured by hand, not here, since a
# loaded machine (and wine most of all) stretches it. The bound only tells a
# stop that works from one that hangs or waits out its attempts (12 s for the
# send below).
STOP_BOUND_S = 8.0


def command(*args):
    cmd = [QM, *args]
    return [EMULATOR, *cmd] if EMULATOR else cmd


def utf8_env(**extra):
    env = dict(os.environ, LC_ALL="C.UTF-8", LANG="C.UTF-8")
    env.update(extra)
    return env


def run(*args, input_bytes=None, timeout=60, env=None, cwd=None):
    return subprocess.run(command(*args), input=input_bytes, capture_output=True, timeout=timeout,
                          env=env or utf8_env(), cwd=cwd)


def start(*args, env=None, stdin=subprocess.DEVNULL):
    return subprocess.Popen(command(*args), stdin=stdin, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE, env=env or utf8_env())


def finish(proc, timeout=60):
    try:
        out, err = proc.communicate(timeout=timeout)
    except subprocess.TimeoutExpired:
        proc.kill()
        out, err = proc.communicate()
    return proc.returncode, out, err


def wait_for(stream, marker, timeout=20):
    """Reads a pipe of a process up to a line that holds marker (bytes or a
    compiled pattern); returns all it read. Fails with what it saw when the
    pipe ends first or no such line comes within timeout seconds. (It reads
    the descriptor itself: what it returns is all that left the pipe.)"""
    import select
    deadline = time.time() + timeout
    seen = b""
    found = marker.search if hasattr(marker, "search") else (lambda text: marker in text)
    while True:
        complete = seen[:seen.rfind(b"\n") + 1]
        if found(complete):
            return seen
        left = deadline - time.time()
        if left <= 0 or not select.select([stream.fileno()], [], [], left)[0]:
            break
        chunk = os.read(stream.fileno(), 65536)
        if not chunk:
            break
        seen += chunk
    raise AssertionError("no %r from the process: %r" % (marker, seen))


# What each waiting command says once it waits (on stderr, or as an event).
READY = {("tb", "recv-file"): b"waiting on", ("tb", "listen"): b"listening on",
         ("udp", "recv"): b"listening on", ("tcp", "serve"): b"serving on",
         ("tcp", "connect"): b"connected to"}


def events(stdout):
    """Every line of a --json run's stdout, parsed (each must be JSON)."""
    return [json.loads(line) for line in stdout.decode("utf-8").splitlines()]


def gb(text):
    return text.encode("gb2312")


def project_version():
    with open(os.path.join(SOURCE, "CMakeLists.txt")) as f:
        return re.search(r"project\(quelmarn VERSION (\S+)", f.read()).group(1)


def code_table():
    """(family, code) -> (name, text, meaning) from the project's table."""
    rows = {}
    with open(os.path.join(SOURCE, "api", "codes.tsv"), encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        for line in f:
            row = dict(zip(header, line.rstrip("\n").split("\t")))
            rows[(row["family"], int(row["code"]))] = (row["name"], row["text"], row["meaning"])
    return rows


def is_root():
    return os.geteuid() == 0


def port(offset):
    return BASE_PORT + offset


class Usage(unittest.TestCase):
    """Every bad argument: status 2, the problem and the command's usage."""

    def test_bad_arguments(self):
        cases = [
            # arguments, something the message must say
            (("bogus",), b"bogus"),
            ((), b"command is needed"),
            (("tb",), b"subcommand is required"),
            (("tb", "send"), b"--to is required"),
            (("tb", "send", "--to", "nohostport", "x"), b"--to"),
            (("tb", "send", "--to", "127.0.0.1:0", "x"), b"--to"),
            (("tb", "send", "--to", "127.0.0.1:5000", "--timeout", "soon", "x"), b"--timeout"),
            (("tb", "send", "--to", "127.0.0.1:5000", "--timeout", "-1", "x"), b"1 to 600000"),
            (("tb", "send", "--to", "127.0.0.1:5000", "-t", "0", "x"), b"1 to 600000"),
            (("tb", "send", "--to", "127.0.0.1:5000", "--attempts", "0", "x"), b"--attempts"),
            (("tb", "send", "--to", "127.0.0.1:5000", "--packet-size", "0", "x"), b"1 to 8000"),
            (("tb", "send", "--to", "127.0.0.1:5000", "--packet-size", "8001", "x"), b"1 to 8000"),
            (("tb", "send", "--to", "127.0.0.1:32768", "x"), b"32767"),
            (("tb", "send", "--to", "127.0.0.1:5000", "--crc", "15", "x"), b"--crc"),
            (("tb", "send", "--to", "127.0.0.1:5000", "--encoding", "latin1", "x"), b"--encoding"),
            (("tb", "send", "--to", "127.0.0.1:5000", "--hex", "XYZ"), b"not hexadecimal"),
            (("tb", "send", "--to", "127.0.0.1:5000", ""), b"at least one byte"),
            (("tb", "listen"), b"--port is required"),
            (("tb", "listen", "-p", "32768"), b"1 to 32767"),
            (("tb", "listen", "-p", "5000", "--no-such-option"), b"--no-such-option"),
            (("tb", "listen", "-p", "5000", "-x"), b"-x"),
            (("tb", "recv-file", "-p", "5000"), b"FILE"),
            (("udp", "recv", "-p", "70000"), b"65535"),
            (("tcp", "serve", "-p", "32768"), b"32767"),
            (("tcp", "connect", "127.0.0.1:40000"), b"32767"),
            (("tcp", "connect", "127.0.0.1:7000", "--wait", "-5"), b"--wait"),
            (("des", "encrypt", "text"), b"a key is needed"),
            (("des", "encrypt", "--key"), b"--key"),
            (("des", "encrypt", "--key", "eightchr", "text"), b"at most 7"),
            (("des", "encrypt", "--key", "k", "x" * 1017), b"at most 1016"),
            (("des", "encrypt", "--key", "k", "--key-env", "HOME", "text"), b"once"),
            (("rc4", "encrypt", "--key", "", "text"), b"at least one byte"),
            (("rc4", "decrypt", "--key", "k", "abc"), b"hexadecimal"),
            (("errmsg", "tb"), b"code"),
            (("errmsg", "nofamily", "5"), b"FAMILY"),
            (("errmsg", "tb", "five"), b"code"),
            (("ftp", "--host", "127.0.0.1", "teleport"), b"teleport"),
            (("ftp", "ls"), b"--host"),
            (("--deadline", "0", "info"), b"--deadline"),
            (("-q", "-v", "info"), b"-q and -v"),
        ]
        for args, said in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, (r.stdout, r.stderr))
                self.assertTrue(r.stderr.startswith(b"qm: "), r.stderr)
                self.assertIn(said, r.stderr)
                # One line of cause and one of where the help is: no help dump.
                lines = r.stderr.splitlines()
                self.assertEqual(len(lines), 2, r.stderr)
                self.assertRegex(lines[1], rb"^see 'qm( [a-z0-9-]+)* --help'$")
                self.assertEqual(r.stdout, b"")

    def test_a_bad_value_is_named_with_why_and_the_form(self):
        cases = [
            (("tb", "send", "--to", "127.0.0.1:abc", "x"),
             b"qm: --to 127.0.0.1:abc: the port is not a number (expected HOST:PORT)", b"tb send"),
            (("tb", "send", "--to", "127.0.0.1", "x"),
             b"qm: --to 127.0.0.1: no port (expected HOST:PORT)", b"tb send"),
            (("tb", "send", "--to", "127.0.0.1:99999", "x"),
             b"qm: --to 127.0.0.1:99999: the port is above 32767 (expected HOST:PORT)", b"tb send"),
            # Not a host the library fails to resolve (-62): a form qm refuses.
            (("tb", "send-file", "--to", "host:5:6", "f"),
             b"qm: --to host:5:6: more than one ':' (expected HOST:PORT)", b"tb send-file"),
            (("tb", "send", "--to", ":5", "x"),
             b"qm: --to :5: the host is missing (expected HOST:PORT)", b"tb send"),
            (("tb", "listen", "-p", "40000"),
             b"qm: --port 40000: above 32767 (expected a number from 1 to 32767)", b"tb listen"),
            (("tb", "send", "--to", "127.0.0.1:5", "-t", "soon", "x"),
             b"qm: --timeout soon: not a number (expected a number from 1 to 600000)", b"tb send"),
            (("tb", "send", "--to", "127.0.0.1:5", "--encoding", "latin1", "x"),
             b"qm: --encoding latin1: not one of the choices (expected one of ansi, utf-8)", b"tb send"),
            (("tb", "send", "x"), b"qm: --to is required (expected --to HOST:PORT)", b"tb send"),
            (("des", "encrypt", "--key"), b"qm: --key needs a value (expected --key KEY)",
             b"des encrypt"),
        ]
        for args, line, where in cases:
            with self.subTest(args=args):
                r = run(*args)
                self.assertEqual(r.returncode, 2, r.stderr)
                self.assertEqual(r.stderr.splitlines(), [line, b"see 'qm " + where + b" --help'"])

    def test_a_usage_error_in_json_is_an_event(self):
        r = run("--json", "tb", "send", "--to", "127.0.0.1:5000", "-t", "-1", "x")
        self.assertEqual(r.returncode, 2)
        got = events(r.stdout)
        self.assertEqual(got[0]["event"], "usage_error")
        self.assertIn("--timeout", got[0]["message"])
        self.assertEqual(got[-1], {"event": "exit", "status": 2})
        # The events take stdout: a received file cannot go there too.
        r = run("--json", "tb", "recv-file", "-p", "5000", "-")
        self.assertEqual(r.returncode, 2)
        self.assertIn("give a FILE", events(r.stdout)[0]["message"])

    def test_help_lists_the_commands_and_shows_each(self):
        r = run("--help")
        self.assertEqual(r.returncode, 0, r.stderr)
        for group in [b"tb", b"udp", b"ping", b"tcp", b"ftp", b"des", b"rc4", b"conv", b"serial",
                      b"lpt", b"info", b"errmsg", b"demo", b"--json", b"--deadline", b"--version"]:
            self.assertIn(group, r.stdout)
        r = run("tb", "send", "--help")
        self.assertEqual(r.returncode, 0)
        self.assertIn(b"Usage: qm tb send", r.stdout)
        self.assertIn(b"--to HOST:PORT", r.stdout)
        self.assertIn(b"[1 - 600000]", r.stdout)

    def test_version_is_the_projects(self):
        r = run("--version")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(project_version().encode(), r.stdout)
        r = run("--json", "--version")
        self.assertEqual(events(r.stdout)[0], {"event": "version", "version": project_version()})


class Codes(unittest.TestCase):
    """What a code means: the library's text and the code table's meaning."""

    def test_texts_as_the_library_writes_them(self):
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

    def test_json_carries_the_code_tables_row(self):
        table = code_table()
        for family, code in [("tb", 74), ("tcp", -36), ("udp_open", -3), ("disk", -1),
                             ("tcp", -10048)]:
            with self.subTest(family=family, code=code):
                r = run("--json", "errmsg", family, str(code))
                got = events(r.stdout)[0]
                key = (family, code) if (family, code) in table else ("wsa", code)
                name, text, meaning = table[key]
                self.assertEqual(got["name"], name)
                self.assertEqual(got["meaning"], meaning)
                self.assertEqual(got["text"], text or None)

    def test_a_code_without_text_says_so(self):
        r = run("errmsg", "tb", "-230")
        self.assertEqual(r.stdout.strip(), b"-230")
        self.assertIn(b"no text", r.stderr)
        self.assertIn(b"no meaning is recorded", r.stderr)

    def test_text_in_the_terminals_encoding(self):
        if EMULATOR:
            self.skipTest("the wine runner sets a GB2312 locale: its console is not UTF-8")
        r = run("errmsg", "tb", "78")
        self.assertEqual(r.stdout.decode("utf-8").strip(), "传输成功")
        r = run("errmsg", "tb", "78", env=dict(os.environ, LC_ALL="zh_CN.GB2312"))
        if b"\xb4\xab" in r.stdout:  # the locale exists: the bytes are passed as they are
            self.assertEqual(r.stdout.strip(), gb("传输成功"))


class Failures(unittest.TestCase):
    """A failure names its code, text, meaning and the system's reason."""

    def hold(self, kind, number):
        import socket
        s = socket.socket(socket.AF_INET, kind)
        s.bind(("127.0.0.1", number))
        if kind == socket.SOCK_STREAM:
            s.listen()
        self.addCleanup(s.close)

    def test_a_port_in_use(self):
        import socket
        cases = [
            (socket.SOCK_DGRAM, ("tb", "listen", "-p"), b"-31", "QM_TB_ERR_SOCKET_OPEN_FAILED"),
            (socket.SOCK_DGRAM, ("udp", "recv", "-p"), b"-3", "QM_UDP_OPEN_ERR_BIND_FAILED"),
            (socket.SOCK_STREAM, ("tcp", "serve", "-p"), b"-35", "QM_TCP_ERR_BIND_FAILED"),
        ]
        for i, (kind, args, code, name) in enumerate(cases):
            with self.subTest(args=args):
                number = port(10 + i)
                self.hold(kind, number)
                r = run(*args, str(number))
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(b"failed: " + code, r.stderr)
                self.assertIn(name.encode(), r.stderr)
                self.assertIn(b"address already in use", r.stderr.lower())
                r = run("--json", *args, str(number))
                error = events(r.stdout)[0]
                self.assertEqual(error["event"], "error")
                self.assertEqual(error["code"], int(code))
                self.assertEqual(error["name"], name)
                self.assertTrue(error["meaning"])
                self.assertIn("address already in use", error["reason"].lower())

    def test_a_refused_connection(self):
        r = run("tcp", "connect", "127.0.0.1:%d" % port(14), "x")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"-40", r.stderr)
        self.assertIn(b"connection refused", r.stderr.lower())

    def test_the_reason_is_not_claimed_when_qm_saw_none(self):
        # Nothing holds the port: the time-out's text and meaning, no system reason.
        r = run("--json", "tb", "send", "--to", "127.0.0.1:%d" % port(15), "--attempts", "1",
                "-t", "200", "hello")
        self.assertEqual(r.returncode, 1)
        error = events(r.stdout)[0]
        self.assertEqual((error["code"], error["text"]), (74, "等待超时"))
        self.assertNotIn("system says", error.get("reason", ""))

    def test_a_missing_file(self):
        r = run("tb", "send-file", "--to", "127.0.0.1:%d" % port(16), "no-such-file.bin")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"TB_StartSend failed: -1", r.stderr)
        self.assertIn(b"No such file", r.stderr)


class Ciphers(unittest.TestCase):
    def test_des_round_trip(self):
        for text in ["hello", "eight by", "a longer text of several blocks"]:
            with self.subTest(text=text):
                first = run("des", "encrypt", "--key", "k3y", text)
                self.assertEqual(first.returncode, 0, first.stderr)
                self.assertEqual(first.stdout, run("des", "encrypt", "--key", "k3y", text).stdout)
                back = run("des", "decrypt", "--key", "k3y", "-", input_bytes=first.stdout)
                self.assertEqual(back.returncode, 0, back.stderr)
                self.assertEqual(back.stdout, text.encode() + b"\n")

    def test_the_key_can_come_from_the_environment(self):
        env = utf8_env(QM_TEST_KEY="k3y")
        by_env = run("des", "encrypt", "--key-env", "QM_TEST_KEY", "text", env=env)
        self.assertEqual(by_env.stdout, run("des", "encrypt", "--key", "k3y", "text").stdout)
        r = run("des", "encrypt", "--key-env", "QM_NO_SUCH_VARIABLE", "text")
        self.assertEqual(r.returncode, 2)

    def test_a_wrong_key_is_said(self):
        # Under another key the DES text decrypts to bytes that are not text.
        cipher = run("des", "encrypt", "--key", "right", "a text long enough to show it").stdout
        # The call did what was asked: a warning, and status 0.
        r = run("des", "decrypt", "--key", "wrong", "-", input_bytes=cipher)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"not text", r.stderr)
        self.assertNotIn(b"\x1b", r.stdout)
        hex_text = run("rc4", "encrypt", "--key", "secret", "stream text").stdout.strip()
        r = run("rc4", "decrypt", "--key", "other", hex_text.decode())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"not text", r.stderr)
        # Bytes asked for as bytes: the plain bytes on stdout, the guess on stderr.
        r = run("rc4", "decrypt", "--hex", "--key", "other", hex_text.decode())
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertRegex(r.stdout.strip(), rb"^[0-9A-F]+$")

    def test_stream_cipher_round_trip_from_standard_input(self):
        enc = run("rc4", "encrypt", "--key", "secret", "-", input_bytes=b"stream text\n")
        self.assertEqual(enc.returncode, 0, enc.stderr)
        hex_text = enc.stdout.strip().decode()
        self.assertEqual(len(hex_text), 2 * len("stream text"))
        dec = run("rc4", "decrypt", "--key", "secret", hex_text, "--hex")
        self.assertEqual(bytes.fromhex(dec.stdout.strip().decode()), b"stream text")

    def test_output_to_a_file(self):
        d = tempfile.mkdtemp(prefix="qm-cli-")
        self.addCleanup(shutil.rmtree, d)
        target = os.path.join(d, "cipher.txt")
        r = run("rc4", "encrypt", "--key", "k", "-o", target, "abc")
        self.assertEqual((r.returncode, r.stdout), (0, b""))
        with open(target, "rb") as f:
            self.assertEqual(f.read().strip(), run("rc4", "encrypt", "--key", "k", "abc").stdout.strip())

    def test_conversion(self):
        chinese = gb("中文")
        r = run("conv", "gb2utf8", "--hex-in", chinese.hex(), "--hex")
        self.assertEqual(r.stdout.strip().decode(), "E4B8ADE69687")
        r = run("conv", "utf82gb", "--hex-in", "E4B8ADE69687", "--hex")
        self.assertEqual(r.stdout.strip().decode(), chinese.hex().upper())
        # A character GB2312 lacks: '?' and a warning.
        r = run("conv", "utf82gb", "--hex-in", "E4B8AD" + "F09F9880", "--hex")
        self.assertEqual(r.stdout.strip().decode(), chinese[:2].hex().upper() + "3F")
        self.assertIn(b"1 character outside GB2312", r.stderr)

    def test_the_count_of_lost_characters_is_at_most_the_input(self):
        # Characters beyond 16 bits, broken sequences, combining marks, mixed
        # with ones that convert: the warning may never count more than came in.
        for text in ["F09F9880F09F9881", "FFFE", "61CC81", "E4B8ADF09F9880E4B8AD",
                     "EDA080", "C3A9F09F988061"]:
            with self.subTest(text=text):
                r = run("conv", "utf82gb", "--hex-in", text, "--hex")
                self.assertEqual(r.returncode, 0, r.stderr)
                said = re.search(rb"(\d+) characters? outside GB2312", r.stderr)
                if said:
                    characters = len(bytes.fromhex(text).decode("utf-8", "replace"))
                    self.assertLessEqual(int(said.group(1)), characters, r.stderr)

    def test_the_old_pair_writes_the_librarys_bytes_and_the_new_pair_standard_ones(self):
        cases = [
            (("conv", "gb2utf8", "--hex-in", "A1A4", "--hex"), "E082B7"),  # the library's form
            (("conv", "utf82gb", "--hex-in", "E082B7", "--hex"), "A1A4"),
            (("conv", "gb18030-to-utf8", "--hex-in", "A1A4", "--hex"), "C2B7"),
            (("conv", "utf8-to-gb18030", "--hex-in", "C2B7", "--hex"), "A1A4"),
            (("conv", "utf8-to-gb18030", "--hex-in", "F0A0AEB7", "--hex"), "9534B235"),
            (("conv", "gb18030-to-utf8", "--hex-in", "9534B235", "--hex"), "F0A0AEB7"),
            (("conv", "utf8-to-gb18030", "--replace", "--hex-in", "E082B7", "--hex"), "8431A437" * 3),
        ]
        for args, expected in cases:
            r = run(*args)
            self.assertEqual((r.returncode, r.stdout.strip().decode()), (0, expected), args)
        # Refused without --replace: the overlong form is not standard UTF-8.
        r = run("conv", "utf8-to-gb18030", "--hex-in", "E082B7", "--hex")
        self.assertEqual((r.returncode, r.stdout), (1, b""))
        self.assertIn(b"not standard UTF-8", r.stderr)
        r = run("conv", "gb18030-to-utf8", "--hex-in", "80", "--hex")
        self.assertEqual((r.returncode, r.stdout), (1, b""))


class Scratch:
    """A folder of the test's own, and a wait for a process's line (a
    mixin of the test classes below)."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qm-cli-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    def path(self, name):
        return os.path.join(self.dir, name)

    def write(self, name, data):
        with open(self.path(name), "wb") as f:
            f.write(data)
        return self.path(name)

    def wait_for(self, proc, marker, timeout=20):
        """Reads the process's stderr up to a line holding marker."""
        return wait_for(proc.stderr, marker, timeout)


class Peers(Scratch, unittest.TestCase):
    """Two qm processes over loopback, through pipes."""

    def test_files_in_both_wire_forms_and_through_pipes(self):
        # The text form carries text: a file of ASCII lines (a character of
        # two bytes could be split between two blocks).
        text = b"".join(b"line %06d of a text file\r\n" % i for i in range(40000))
        cases = [("ansi", "32", os.urandom(3 * 1024 * 1024 + 123)), ("utf-8", "16", text)]
        for i, (encoding, crc, data) in enumerate(cases):
            with self.subTest(encoding=encoding):
                number = port(20 + i)
                # The receiver writes to stdout, the sender reads stdin.
                receiver = start("tb", "recv-file", "-p", str(number), "--encoding", encoding,
                                 "--crc", crc, "-")
                self.wait_for(receiver, b"waiting on")
                sender = run("tb", "send-file", "--to", "127.0.0.1:%d" % number, "--encoding",
                             encoding, "--crc", crc, "-", input_bytes=data, timeout=120)
                code, out, err = finish(receiver)
                self.assertEqual(sender.returncode, 0, sender.stderr)
                self.assertEqual(sender.stdout, b"")
                self.assertEqual(code, 0, err)
                self.assertEqual(out, data)

    def test_progress_counts_from_the_first_block_in_one_unit_system(self):
        data = os.urandom(30 * 1000 * 1000)
        source = self.write("source.bin", data)
        number = port(22)
        receiver = start("--json", "tb", "recv-file", "-p", str(number), self.path("target.bin"))
        head = wait_for(receiver.stdout, b'"waiting"')
        time.sleep(START_S)  # the receiver waits; its figures must not count this
        sender = run("--json", "tb", "send-file", "--to", "127.0.0.1:%d" % number, source,
                     timeout=120)
        code, out, err = finish(receiver)
        out = head + out
        self.assertEqual((code, sender.returncode), (0, 0), (err, sender.stdout))
        received = [e for e in events(out) if e["event"] == "received"][0]
        sent = [e for e in events(sender.stdout) if e["event"] == "sent"][0]
        self.assertEqual(received["bytes"], len(data))
        # Counted from the first block: well below the receiver's wait.
        self.assertLess(received["elapsed_ms"], sent["elapsed_ms"] + START_S * 1000 / 2)
        progress = [e for e in events(out) if e["event"] == "progress"]
        self.assertEqual(progress[-1]["total"], len(data))
        self.assertFalse(progress[-1]["total_estimated"])
        for e in progress[:-1]:
            if e["total"] is not None:  # an estimate, near the size
                self.assertTrue(e["total_estimated"])
                self.assertLess(abs(e["total"] - len(data)), len(data) * 0.5)
        # The people's form: both sides in the same units.
        receiver = start("tb", "recv-file", "-p", str(number), self.path("again.bin"))
        self.wait_for(receiver, b"waiting on")
        sender = run("tb", "send-file", "--to", "127.0.0.1:%d" % number, source, timeout=120)
        code, out, err = finish(receiver)
        for side in (err, sender.stderr):
            self.assertNotIn(b"iB", side)  # decimal units only, as the other side
            # A rate in them: kB/s when a loaded machine sends slowly.
            self.assertRegex(side, rb"[\d.]+ [kMG]?B/s")
        self.assertIn(b"30.0 MB / 30.0 MB", err.splitlines()[-1])
        self.assertIn(b"30.0 MB / 30.0 MB", sender.stderr.splitlines()[-1])

    def test_a_short_message_data_and_diagnostics_apart(self):
        number = port(23)
        listener = start("tb", "listen", "-p", str(number), "--count", "2")
        self.wait_for(listener, b"listening on")
        sent = run("tb", "send", "--to", "127.0.0.1:%d" % number, "你好")
        piped = run("tb", "send", "--to", "127.0.0.1:%d" % number, "-",
                    input_bytes=b"a\x1b[31mb\nc\\")
        code, out, err = finish(listener)
        self.assertEqual((sent.returncode, piped.returncode, code), (0, 0, 0), (sent.stderr, err))
        self.assertIn(b"acknowledged", sent.stderr)
        # stdout: the messages only, one a line, control bytes escaped.
        self.assertEqual(out.decode("utf-8").splitlines(), ["你好", "a\\x1B[31mb\\nc\\\\"])
        self.assertIn(b"message from 127.0.0.1:", err)

    def test_raw_and_json_forms_of_a_message(self):
        number = port(24)
        for form in (["--raw"], ["--json"]):
            with self.subTest(form=form):
                listener = start(*form, "tb", "listen", "-p", str(number), "--count", "1")
                if form == ["--json"]:
                    head = wait_for(listener.stdout, b'"listening"')
                else:
                    head = b""
                    wait_for(listener.stderr, b"listening on")
                sent = run("tb", "send", "--to", "127.0.0.1:%d" % number, "--hex", "610A621B")
                code, out, err = finish(listener)
                out = head + out
                self.assertEqual((sent.returncode, code), (0, 0), err)
                if form == ["--raw"]:
                    self.assertEqual(out, b"a\nb\x1b\n")
                else:
                    got = events(out)
                    self.assertEqual([e["event"] for e in got], ["listening", "message", "exit"])
                    self.assertEqual(got[1]["hex"], "610A621B")
                    self.assertEqual(got[1]["text"], "a\nb\x1b")

    def test_characters_outside_gb2312_are_warned_of(self):
        number = port(25)
        listener = start("tb", "listen", "-p", str(number), "--count", "1", "--hex")
        self.wait_for(listener, b"listening on")
        sent = run("tb", "send", "--to", "127.0.0.1:%d" % number, "中\U0001F600")
        code, out, err = finish(listener)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        if not EMULATOR:  # wine converts the argument in its own locale first
            self.assertIn(b"1 character outside GB2312", sent.stderr)
            self.assertEqual(out.strip(), (gb("中") + b"?").hex().upper().encode())

    def test_a_reader_that_goes_away_ends_the_listener(self):
        # qm tb listen | head -1: once head is gone, qm ends as a pipe writer does.
        number = port(28)
        listener = subprocess.Popen(command("tb", "listen", "-p", str(number)),
                                    stdout=subprocess.PIPE, stderr=subprocess.PIPE, env=utf8_env())
        self.wait_for(listener, b"listening on")
        self.assertEqual(run("tb", "send", "--to", "127.0.0.1:%d" % number, "one").returncode, 0)
        self.assertEqual(listener.stdout.readline(), b"one\n")
        listener.stdout.close()
        run("tb", "send", "--to", "127.0.0.1:%d" % number, "two")
        self.assertEqual(listener.wait(timeout=20), 141)
        listener.stderr.close()

    def test_udp_datagram(self):
        number = port(26)
        receiver = start("udp", "recv", "-p", str(number), "-t", "20000")
        self.wait_for(receiver, b"listening on")
        sent = run("udp", "send", "--to", "127.0.0.1:%d" % number, "datagram")
        code, out, err = finish(receiver)
        self.assertEqual((sent.returncode, code), (0, 0), err)
        self.assertEqual(out, b"datagram\n")

    def test_tcp_server_echoes_to_the_client(self):
        number = port(27)
        server = start("tcp", "serve", "-p", str(number), "--echo", "--count", "1")
        self.wait_for(server, b"serving on")
        client = run("tcp", "connect", "127.0.0.1:%d" % number, "ping-pong", "--wait", "1500")
        code, out, err = finish(server)
        self.assertEqual(client.returncode, 0, client.stderr)
        self.assertEqual(client.stdout, b"ping-pong\n")
        self.assertEqual(code, 0, err)
        self.assertEqual(out, b"ping-pong\n")

    def test_ping_loopback(self):
        r = run("ping", "127.0.0.1")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertEqual(r.stdout, b"127.0.0.1 answers\n")


def chromium():
    for name in ("chromium", "chromium-browser"):
        found = shutil.which(name)
        if found:
            return found
    return None


class Trace(Scratch, unittest.TestCase):
    """qm trace on the files the library writes while qm talks to itself,
    and on lines it does not know."""

    def traced_env(self):
        ini = self.write("win.ini", "[quelmarn]\r\n跟踪日志=是\r\n".encode("gb2312"))
        return utf8_env(QUELMARN_WIN_INI=ini, QUELMARN_LOG_DIR=self.path("log"))

    def make_traces(self):
        """A delivered message, a message nobody answers, a file nobody takes
        and a file that arrives, each on ports of its own: {what: port}."""
        if EMULATOR:
            self.skipTest("the trace switch of a wine prefix is its C:\\WINDOWS\\win.ini, "
                          "which the other tests of the prefix share")
        env = self.traced_env()
        p = {name: port(60 + i) for i, name in enumerate(
            ["listener", "sender", "silent_sender", "nobody", "file_sender", "receiver",
             "lost_file_sender", "nobody_file"])}
        listener = start("tb", "listen", "-p", str(p["listener"]), "--count", "1", env=env)
        self.wait_for(listener, b"listening on")
        sent = subprocess.run(command("tb", "send", "-p", str(p["sender"]), "--to",
                                      "127.0.0.1:%d" % p["listener"], "hello"),
                              capture_output=True, env=env, timeout=60)
        self.assertEqual(sent.returncode, 0, sent.stderr)
        self.assertEqual(finish(listener)[0], 0)
        lost = subprocess.run(command("tb", "send", "-p", str(p["silent_sender"]), "--attempts", "3",
                                      "-t", "100", "--to", "127.0.0.1:%d" % p["nobody"], "anyone?"),
                              capture_output=True, env=env, timeout=60)
        self.assertEqual(lost.returncode, 1, lost.stderr)
        source = self.write("source.bin", os.urandom(100000))
        receiver = start("tb", "recv-file", "-p", str(p["receiver"]), self.path("got.bin"), env=env)
        self.wait_for(receiver, b"waiting on")
        sent = subprocess.run(command("-q", "tb", "send-file", "-p", str(p["file_sender"]), "--to",
                                      "127.0.0.1:%d" % p["receiver"], source),
                              capture_output=True, env=env, timeout=60)
        self.assertEqual((sent.returncode, finish(receiver)[0]), (0, 0), sent.stderr)
        unsent = subprocess.run(command("-q", "tb", "send-file", "-p", str(p["lost_file_sender"]),
                                        "-t", "150", "--attempts", "2", "--to",
                                        "127.0.0.1:%d" % p["nobody_file"], source),
                                capture_output=True, env=env, timeout=60)
        self.assertEqual(unsent.returncode, 1, unsent.stderr)
        return p

    def exchanges(self, *args):
        r = run("--json", "trace", *args)
        self.assertEqual(r.returncode, 0, r.stderr)
        return [e for e in events(r.stdout) if e["event"] == "exchange"]

    def test_the_librarys_traces_read_back_as_exchanges(self):
        p = self.make_traces()
        got = self.exchanges(self.path("log"))
        by_port = {}
        for x in got:
            by_port.setdefault(x["port"], []).append(x)
        summary = {port_: [(x["kind"], x["failed"]) for x in xs] for port_, xs in by_port.items()}
        self.assertEqual(summary[p["sender"]], [("message send", False)])
        self.assertEqual(by_port[p["sender"]][0]["result"], "acknowledged")
        read = [x for x in by_port[p["listener"]] if x["packets"]]
        self.assertEqual([(x["kind"], x["result"]) for x in read],
                         [("message read", "delivered and acknowledged")])
        # Three attempts are four sends: three of them again, each after a time-out.
        silent = by_port[p["silent_sender"]]
        self.assertEqual([(x["kind"], x["failed"], x["packets"], x["resends"], x["timeouts"])
                          for x in silent], [("message send", True, 4, 3, 4)])
        self.assertEqual([e["kind"] for e in silent[0]["events"] if e["kind"] != "poll"],
                         ["start", "packet"] + ["timeout", "resend"] * 3 + ["timeout", "end"])
        self.assertEqual([e["text"] for e in silent[0]["events"]][-2:], ["ack:超时!", "end:----------"])
        # The receiver's acknowledgements are its reception's, not sends of its own.
        self.assertEqual(summary[p["receiver"]], [("file receive", False)])
        self.assertEqual(by_port[p["receiver"]][0]["result"], "succeeded: every byte arrived")
        blocks = -(-100000 // 8000) + 1  # the description and the blocks
        # (A loaded machine may make the sender try a block again.)
        self.assertGreaterEqual(by_port[p["receiver"]][0]["packets"], blocks)
        self.assertEqual([(x["kind"], x["packets"] - x["resends"], x["failed"], x["result"])
                          for x in by_port[p["file_sender"]]],
                         [("file send", blocks, False, "every block acknowledged")])
        lost = by_port[p["lost_file_sender"]]
        self.assertEqual([(x["kind"], x["failed"], x["resends"]) for x in lost], [("file send", True, 1)])
        self.assertEqual(lost[0]["result"], "the file description was not confirmed")
        for x in got:
            times = [e["t_s"] for e in x["events"]]
            self.assertEqual(times[0], 0)
            self.assertEqual(times, sorted(times))
            self.assertEqual(x["duration_s"], times[-1])
        # One port, one day folder, one file: the same exchanges of it.
        day = os.listdir(self.path("log"))[0]
        only = self.exchanges(self.path("log"), "--port", str(p["silent_sender"]))
        self.assertEqual(only, silent)
        self.assertEqual(self.exchanges(os.path.join(self.path("log"), day), "--port",
                                        str(p["silent_sender"])), silent)
        self.assertEqual(self.exchanges(os.path.join(self.path("log"), day,
                                                     "%d_send.txt" % p["silent_sender"])), silent)
        # The folder that holds "log", as a host's folder does on Windows.
        self.assertEqual(self.exchanges(self.dir, "--port", str(p["silent_sender"])), silent)

    def test_the_timeline_in_the_terminals_encoding(self):
        p = self.make_traces()
        r = run("trace", self.path("log"), "--port", str(p["silent_sender"]))
        self.assertEqual(r.returncode, 0, r.stderr)
        lines = r.stdout.decode("utf-8").splitlines()
        self.assertRegex(lines[0], r"^\d\d-\d\d \d\d:\d\d:\d\d  port %d  message send: timed out" %
                         p["silent_sender"])
        self.assertIn("(4 packets, 3 resends, 4 time-outs)", lines[0])
        self.assertEqual(sum("[resend]" in l for l in lines), 3)
        # Seconds from the exchange's start (the trace stamps whole seconds).
        self.assertTrue(lines[1].startswith("  +0s  send  a message send begins"), lines)
        self.assertTrue(any(re.match(r"^  \+[01]s  send  .*\[time-out\]  ack:超时!$", l) for l in lines), lines)
        if "zh_cn.gb2312" in subprocess.run(["locale", "-a"], capture_output=True,
                                            text=True).stdout.lower():
            gb_env = dict(os.environ, LC_ALL="zh_CN.GB2312", LANG="zh_CN.GB2312")
            r = run("trace", self.path("log"), "--port", str(p["silent_sender"]), env=gb_env)
            self.assertIn("ack:超时!".encode("gb2312"), r.stdout)

    def test_lines_it_does_not_know_are_events(self):
        # A trace of a newer peer, as a Windows host writes it: GB2312, CR LF,
        # a datagram whose bytes hold a line feed, and lines of kinds this
        # reader has never seen, inside an exchange and outside one.
        day = os.path.join(self.dir, "trace-log", "12-18")
        os.makedirs(day)
        lines = ["09:05:07 start:----------", "09:05:07 发送:数据编码是ansi", "09:05:07 msg:新的一行 7",
                 "09:05:08 ack:超时!", "09:05:08 发送:数据编码是ansi", "09:05:08 ack:接收到数据!",
                 "09:05:08 end:----------", "09:06:00 loss:丢弃 3"]
        with open(os.path.join(day, "5000_send.txt"), "wb") as f:
            f.write("\r\n".join(lines).encode("gb2312") + b"\r\n")
        with open(os.path.join(day, "5000_rev.txt"), "wb") as f:
            f.write("09:05:07 start:----------\r\n09:05:07 <<<<下面为收到的数据：\r\n".encode("gb2312") +
                    b"09:05:07 \x01ab\r\ncd\r\n09:05:07 >>>>\r\n" +
                    "09:05:07 rev:读到数据!\r\n09:05:07 ack:回复成功!\r\n".encode("gb2312"))
        got = self.exchanges(os.path.dirname(day))
        self.assertEqual([(x["port"], x["kind"], x["result"]) for x in got],
                         [(5000, "message send", "acknowledged"),
                          (5000, "message read", "delivered and acknowledged"),
                          (5000, "events", "")])
        send = got[0]
        self.assertEqual((send["packets"], send["resends"], send["timeouts"], send["duration_s"]), (2, 1, 1, 1))
        notes = [e for e in send["events"] if e["kind"] == "note"]
        self.assertEqual([(e["text"], e["meaning"], e["t_s"]) for e in notes], [("msg:新的一行 7", None, 0)])
        self.assertEqual(got[2]["events"][0]["text"], "loss:丢弃 3")
        datagram = [e for e in got[1]["events"] if "data" in e]
        self.assertEqual(datagram[0]["data"], "\x01ab\ncd")
        r = run("trace", os.path.dirname(day))
        self.assertEqual(r.returncode, 0, r.stderr)
        # qm.exe writes a pipe in GB2312, the code page of its hosts.
        shown = r.stdout.decode("gb2312" if EMULATOR else "utf-8")
        self.assertIn("(a line this reader does not know)", shown)
        self.assertIn("msg:新的一行 7", shown)
        # Nothing to read is a failure that says so.
        empty = run("trace", self.dir + "/nothing-here")
        self.assertEqual(empty.returncode, 1)
        self.assertIn(b"no such file or folder", empty.stderr)

    def test_the_page_draws_one_row_per_port_in_a_browser(self):
        browser = chromium()
        self.assertIsNotNone(browser, "chromium is missing (scripts/setup installs it)")
        p = self.make_traces()
        page = self.path("trace.html")
        r = run("trace", self.path("log"), "--html", page)
        self.assertEqual(r.returncode, 0, r.stderr)
        with open(page, encoding="utf-8") as f:
            text = f.read()
        # Self-contained: nothing to fetch when it is opened.
        self.assertNotRegex(text, r"(src|href)\s*=|url\(|@import|https?://(?!www\.w3\.org/2000/svg)")
        expected = self.exchanges(self.path("log"))
        ports = sorted({x["port"] for x in expected})
        profile = tempfile.mkdtemp(prefix="qm-chromium-")
        self.addCleanup(shutil.rmtree, profile, True)
        flags = ["--headless", "--disable-gpu", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--user-data-dir=" + profile,
                 "--window-size=1100,700"]
        if is_root():
            flags.append("--no-sandbox")
        url = "file://" + page
        dom = subprocess.run([browser, *flags, "--dump-dom", url], capture_output=True, text=True,
                             timeout=120)
        self.assertEqual(dom.returncode, 0, dom.stderr[-2000:])
        self.assertIn('data-drawn="%d"' % len(ports), dom.stdout)
        rows = re.findall(r'<g class="row" data-port="(\d+)" data-exchanges="(\d+)">', dom.stdout)
        counts = {port_: sum(1 for x in expected if x["port"] == port_) for port_ in ports}
        self.assertEqual([(int(a), int(b)) for a, b in rows], sorted(counts.items()))
        self.assertEqual(dom.stdout.count('class="resend"'), sum(x["resends"] for x in expected))
        self.assertEqual(len(re.findall(r'class="exchange failed', dom.stdout)),
                         sum(x["failed"] for x in expected))
        self.assertGreaterEqual(sum(x["failed"] for x in expected), 2)
        artefacts = os.environ.get("QM_TEST_ARTEFACTS") or self.dir
        os.makedirs(artefacts, exist_ok=True)
        shot = os.path.join(artefacts, "qm-trace-timeline.png")
        if os.path.exists(shot):
            os.remove(shot)
        taken = subprocess.run([browser, *flags, "--screenshot=" + shot, url], capture_output=True,
                               text=True, timeout=120)
        self.assertEqual(taken.returncode, 0, taken.stderr[-2000:])
        with open(shot, "rb") as f:
            self.assertEqual(f.read(8), b"\x89PNG\r\n\x1a\n")


class AtATerminal(unittest.TestCase):
    """qm in a pseudo-terminal: the progress bar, Ctrl-C."""

    def setUp(self):
        self.dir = tempfile.mkdtemp(prefix="qm-cli-")
        self.addCleanup(shutil.rmtree, self.dir, True)

    # Wine's console draws at a terminal with cursor commands between the
    # characters (a blank as "cursor forward"); what is matched is the text
    # they draw.
    FORWARD = re.compile(rb"\x1b\[(\d*)C")
    CURSOR = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")

    def text(self, raw):
        raw = self.FORWARD.sub(lambda m: b" " * int(m.group(1) or 1), raw)
        return self.CURSOR.sub(b"", raw)

    def spawn(self, *args, env=None):
        cmd = command(*args)
        child = pexpect.spawn(cmd[0], cmd[1:], env=env or utf8_env(), timeout=30, cwd=self.dir)
        child.seen = b""
        self.addCleanup(lambda: child.terminate(force=True))
        return child

    def expect(self, child, pattern, timeout=30):
        """Reads the terminal until its text (cursor commands left out) holds
        the pattern; returns the text read."""
        regex = re.compile(pattern if isinstance(pattern, bytes) else pattern.encode())
        deadline = time.time() + timeout
        while True:
            text = self.text(child.seen)
            if regex.search(text):
                return text
            if time.time() > deadline:
                self.fail("no %r at the terminal: %r" % (pattern, text[-400:]))
            try:
                child.seen += child.read_nonblocking(65536, timeout=0.2)
            except pexpect.TIMEOUT:
                pass
            except pexpect.EOF:
                self.fail("the program ended without %r: %r" % (pattern, text[-400:]))

    def end(self, child, timeout=10):
        child.expect(pexpect.EOF, timeout=timeout)
        child.seen += child.before
        child.close()
        return child.exitstatus if child.exitstatus is not None else -child.signalstatus

    def test_the_progress_bar_redraws_in_place(self):
        source = os.path.join(self.dir, "big.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(60 * 1000 * 1000))
        number = port(30)
        receiver = self.spawn("tb", "recv-file", "-p", str(number), "big.out")
        self.expect(receiver, "waiting on")
        sender = self.spawn("tb", "send-file", "--window", "1", "--to", "127.0.0.1:%d" % number, "big.bin")
        # Redrawn with a carriage return, with its figures.
        self.expect(sender, rb"\rsend \[#*\.*\] +\d+%  [\d.]+ [kM]?B / 60\.0 MB  [\d.]+ MB/s  ETA ")
        self.expect(receiver, rb"\rreceive \[#*\.*\] +\d+%  [\d.]+ [kM]?B / ~[\d.]+ MB")
        self.assertEqual(self.end(sender, 120), 0)
        self.assertEqual(self.end(receiver, 30), 0)
        # Redrawn without escape sequences, which a Windows console (and
        # wine's) shows as letters.
        self.assertNotIn(b"[K", self.text(sender.seen))
        self.assertNotIn(b"[K", self.text(receiver.seen))

    def test_texts_come_in_the_terminals_encoding(self):
        locales = subprocess.run(["locale", "-a"], capture_output=True, text=True).stdout.lower()
        cases = [("C.UTF-8", "utf-8")]
        if "zh_cn.gb2312" in locales:
            cases.append(("zh_CN.GB2312", "gb2312"))
        for name, encoding in cases:
            with self.subTest(locale=name):
                # Wine's console writes to the terminal in the locale's encoding.
                env = dict(os.environ, LANG=name, LC_ALL=name, QM_WINE_LANG=name)
                child = self.spawn("errmsg", "tb", "74", env=env)
                self.expect(child, "等待超时".encode(encoding))
                self.assertEqual(self.end(child), 0)

    def test_ctrl_c_halts_a_transfer_on_both_sides(self):
        source = os.path.join(self.dir, "big.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(200 * 1000 * 1000))
        number = port(31)
        receiver = self.spawn("tb", "recv-file", "-p", str(number), "big.out")
        self.expect(receiver, "waiting on")
        sender = start("tb", "send-file", "--window", "1", "--to", "127.0.0.1:%d" % number, source)
        self.expect(receiver, rb"receive .*\d+%")
        receiver.sendintr()
        pressed = time.time()
        status = self.end(receiver)
        self.assertLess(time.time() - pressed, STOP_BOUND_S)
        self.assertEqual(status, 130)
        self.assertIn(b"the transfer was halted", self.text(receiver.seen))
        # Not on the progress bar's line: a line of its own.
        self.assertRegex(self.text(receiver.seen), rb"\nqm: interrupted")
        # The halted receiver told the sender, and left no partial file.
        code, out, err = finish(sender)
        self.assertEqual(code, 1, err)
        self.assertIn(b"75", err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "big.out")))

    def test_a_receiver_says_when_its_sender_was_stopped(self):
        source = os.path.join(self.dir, "big.bin")
        with open(source, "wb") as f:
            f.write(os.urandom(200 * 1000 * 1000))
        number = port(33)
        receiver = start("tb", "recv-file", "-p", str(number), os.path.join(self.dir, "got.out"))
        seen = wait_for(receiver.stderr, READY[("tb", "recv-file")])
        sender = self.spawn("tb", "send-file", "--window", "1", "--to", "127.0.0.1:%d" % number, "big.bin")
        self.expect(sender, rb"send .*\d+%")
        sender.sendintr()
        self.assertEqual(self.end(sender), 130)
        code, out, err = finish(receiver, timeout=30)
        err = seen + err
        self.assertEqual(code, 1, err)
        self.assertIn(b"the sender stopped the transfer", err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "got.out")))

    def test_ctrl_c_ends_every_waiting_command_within_a_second(self):
        import pty
        master, slave = pty.openpty()
        self.addCleanup(os.close, master)
        device = os.ttyname(slave)
        os.close(slave)
        cases = [
            ("tb", "recv-file", "-p", str(port(32)), "never.bin"),
            ("tb", "listen", "-p", str(port(33))),
            ("tb", "send", "--to", "127.0.0.1:%d" % port(34), "--attempts", "3", "-t", "3000", "x"),
            ("udp", "recv", "-p", str(port(35)), "--count", "0"),
            ("tcp", "serve", "-p", str(port(36))),
        ]
        if not EMULATOR:
            cases.append(("serial", "recv", "--device", device, "-t", "60000"))
        for args in cases:
            with self.subTest(args=args):
                import socket
                if args[:2] == ("tb", "send"):
                    # Waiting once its first attempt arrives.
                    peer = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
                    self.addCleanup(peer.close)
                    peer.bind(("127.0.0.1", port(34)))
                child = self.spawn(*args)
                if args[:2] == ("tb", "send"):
                    peer.settimeout(30)
                    peer.recvfrom(65536)
                elif args[0] == "serial":
                    time.sleep(1.0)  # it says nothing while it waits for bytes
                else:
                    self.expect(child, READY[args[:2]])
                child.sendintr()
                pressed = time.time()
                status = self.end(child)
                self.assertLess(time.time() - pressed, STOP_BOUND_S, child.before)
                self.assertEqual(status, 130, child.before)


class Stops(unittest.TestCase):
    """SIGTERM and --deadline, through pipes."""

    def stop_case(self, args, how):
        # stdin stays open: tcp connect waits for lines on it.
        stdin = subprocess.PIPE
        began = time.time()
        proc = start(*args, stdin=stdin) if how != "deadline" else start("--deadline", "2", *args,
                                                                          stdin=stdin)
        if how == "deadline":
            # The deadline counts from qm's start, which wine delays: the end
            # is bounded from the earliest moment it may come.
            stopped = began + 2
        else:
            wait_for(proc.stderr, READY[tuple(args[:2])])
            proc.send_signal(signal.SIGTERM)
            stopped = time.time()
        try:
            proc.wait(timeout=20)  # stdin stays open until the end
        except subprocess.TimeoutExpired:
            proc.kill()
        took = time.time() - stopped
        code, out, err = finish(proc)
        return code, took, err

    def test_sigterm_and_the_deadline_end_each_command(self):
        cases = [
            ("tb", "recv-file", "-p", str(port(40)), "never.bin"),
            ("tb", "listen", "-p", str(port(41))),
            ("tcp", "serve", "-p", str(port(42))),
            ("tcp", "connect", "127.0.0.1:%d" % port(43)),  # waits for lines on stdin
        ]
        server = None
        for args in cases:
            for how in ("sigterm", "deadline"):
                with self.subTest(args=args, how=how):
                    if args[1] == "connect":
                        server = start("tcp", "serve", "-p", str(port(43)))
                        wait_for(server.stderr, READY[("tcp", "serve")])
                    try:
                        code, took, err = self.stop_case(args, how)
                    finally:
                        if server:
                            server.send_signal(signal.SIGINT)
                            finish(server)
                            server = None
                    # A stop ends qm within about a second; wine's start adds to a deadline.
                    self.assertLess(took, 1.5 + (START_S if EMULATOR and how == "deadline" else 0), err)
                    if how == "deadline":
                        self.assertGreaterEqual(took, 0)  # not before the deadline
                        self.assertEqual(code, 124, err)
                        self.assertIn(b"deadline", err)
                    elif EMULATOR:
                        # Wine ends the program at SIGTERM itself; the shell sees 143.
                        self.assertIn(code, (143, -signal.SIGTERM), err)
                    else:
                        self.assertEqual(code, 143, err)
                        self.assertIn(b"terminated", err)

    def test_a_deadline_bounds_a_json_run_and_says_so(self):
        r = run("--json", "--deadline", "1", "tb", "listen", "-p", str(port(44)))
        got = events(r.stdout)
        self.assertEqual(r.returncode, 124)
        self.assertEqual([e["event"] for e in got], ["listening", "deadline", "exit"])
        self.assertEqual(got[-1]["status"], 124)


def netns_or_skip(test):
    if not is_root() or not shutil.which("unshare"):
        test.skipTest("needs root and unshare for a network namespace of the test's own")


def private_wineprefix(directory):
    """A prefix with the tree's drive C and a registry of its own: its path
    makes wine start a server of its own (in the caller's namespace, with the
    caller's rights)."""
    base = os.environ.get("QM_WINEPREFIX") or os.path.join(os.path.dirname(QM), "wineprefix")
    if not os.path.exists(os.path.join(base, "system.reg")):
        subprocess.run([EMULATOR, QM, "--version"], capture_output=True, timeout=120)
    prefix = os.path.join(directory, "wineprefix")
    os.makedirs(os.path.join(prefix, "dosdevices"))
    os.symlink(os.path.join(base, "drive_c"), os.path.join(prefix, "drive_c"))
    os.symlink("../drive_c", os.path.join(prefix, "dosdevices", "c:"))
    os.symlink("/", os.path.join(prefix, "dosdevices", "z:"))
    for name in ("system.reg", "user.reg", "userdef.reg", ".update-timestamp"):
        if os.path.exists(os.path.join(base, name)):
            shutil.copy2(os.path.join(base, name), os.path.join(prefix, name))
    return prefix


class NoPingRights(unittest.TestCase):
    """Without CAP_NET_RAW and outside ping_group_range (a new namespace's
    default admits no group), the ICMP commands say what is missing."""

    def setUp(self):
        netns_or_skip(self)
        self.dir = tempfile.mkdtemp(prefix="qm-cli-")
        self.addCleanup(shutil.rmtree, self.dir, True)
        self.env = utf8_env()
        if EMULATOR:
            self.env["WINEPREFIX"] = private_wineprefix(self.dir)

    def tearDown(self):
        if EMULATOR and "WINEPREFIX" in self.env:
            subprocess.run(["wineserver", "-k"], env=self.env, capture_output=True)

    def without_rights(self, *args, timeout=120):
        script = ('ip link set lo up && exec setpriv --bounding-set -net_raw --inh-caps -net_raw "$@"')
        return subprocess.run(["unshare", "-n", "sh", "-c", script, "sh", *command(*args)],
                              capture_output=True, timeout=timeout, env=self.env)

    def test_ping_tcp_serve_and_connect_say_what_is_missing(self):
        r = self.without_rights("ping", "127.0.0.1")
        self.assertEqual(r.returncode, 1, r.stderr)
        self.assertIn(b"cannot ping 127.0.0.1", r.stderr)
        self.assertIn(b"ping_group_range", r.stderr)
        self.assertIn(b"CAP_NET_RAW", r.stderr)
        r = self.without_rights("--deadline", "1", "tcp", "serve", "-p", "7000")
        self.assertEqual(r.returncode, 124, r.stderr)
        self.assertIn(b"TCP keep-alive instead", r.stderr)
        r = self.without_rights("tcp", "connect", "--detect", "127.0.0.1:7000", "x")
        self.assertIn(b"TCP keep-alive instead", r.stderr)

    def test_without_rights_a_live_client_stays_connected(self):
        # Server and client in one namespace without ICMP rights: the
        # server's liveness must not drop the client (it once did within
        # 0.1 s), so the second message, 2.5 s later, still gets its echo.
        serve = " ".join(shlex.quote(w) for w in command("--deadline", "20", "tcp", "serve",
                                                         "-p", "7000", "--echo"))
        connect = " ".join(shlex.quote(w) for w in command("tcp", "connect", "--detect",
                                                           "--wait", "2500",
                                                           "127.0.0.1:7000", "first", "second"))
        # Connecting without messages (standard input empty) tells when the
        # server listens.
        probe = " ".join(shlex.quote(w) for w in command("tcp", "connect", "127.0.0.1:7000"))
        script = ("ip link set lo up && exec setpriv --bounding-set -net_raw --inh-caps -net_raw "
                  "sh -c %s" % shlex.quote(
                      "%s >/dev/null 2>&1 & "
                      "i=0; until %s </dev/null >/dev/null 2>&1; do "
                      "i=$((i+1)); [ $i -ge 150 ] && break; sleep 0.2; done; "
                      "%s >out.txt 2>err.txt; rc=$?; cat out.txt; cat err.txt >&2; "
                      "kill $!; exit $rc" % (serve, probe, connect)))
        r = subprocess.run(["unshare", "-n", "sh", "-c", script], capture_output=True,
                           timeout=120, env=self.env, cwd=self.dir)
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"first", r.stdout)
        self.assertIn(b"second", r.stdout, r.stderr)
        self.assertNotIn(b"not sent", r.stderr)

    def test_connect_says_what_it_waits_for(self):
        # A server host that drops the connection request: the connect
        # would wait for the system's time-out, and says so.
        script = ("ip link set lo up && nft add table ip qm_t && "
                  "nft add chain ip qm_t out '{ type filter hook output priority 0; }' && "
                  "nft add rule ip qm_t out tcp dport 7999 drop && exec \"$@\"")
        r = subprocess.run(["unshare", "-n", "sh", "-c", script, "sh",
                            *command("--deadline", "3", "tcp", "connect", "127.0.0.1:7999", "x")],
                           capture_output=True, timeout=120, env=self.env)
        self.assertEqual(r.returncode, 124, r.stderr)
        self.assertIn(b"waiting for the server's host to answer the connection request", r.stderr)
        # --connect-timeout: a failure of its own, once the time is up, that
        # says what did not answer; short of a second there is no waiting note.
        for limit, noted in (("2500", True), ("400", False)):
            with self.subTest(limit=limit):
                began = time.monotonic()
                r = subprocess.run(["unshare", "-n", "sh", "-c", script, "sh",
                                    *command("--deadline", "60", "tcp", "connect", "--connect-timeout",
                                             limit, "127.0.0.1:7999", "x")],
                                   capture_output=True, timeout=120, env=self.env)
                took = time.monotonic() - began
                self.assertEqual(r.returncode, 1, r.stderr)
                self.assertIn(b"no answer from 127.0.0.1:7999 within %s ms (--connect-timeout)" %
                              limit.encode(), r.stderr)
                self.assertEqual(b"giving up after %s ms" % limit.encode() in r.stderr, noted, r.stderr)
                self.assertGreaterEqual(took, int(limit) / 1000)
                self.assertLess(took, 30)


def readme_examples():
    """The README's examples, in order: (kind, native_only, script)."""
    with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as f:
        text = f.read()
    found = []
    pattern = re.compile(r"<!-- example: (start|run)( native)? -->\n```sh\n(.*?)```", re.S)
    for m in pattern.finditer(text):
        found.append((m.group(1), bool(m.group(2)), m.group(3)))
    return found


class Readme(unittest.TestCase):
    """Each example of the README as written, in a network namespace of the
    test's own (so its fixed ports are free), in a fresh folder, with qm on
    the PATH as the README says."""

    def test_every_example_works_as_written(self):
        netns_or_skip(self)
        examples = readme_examples()
        self.assertGreaterEqual(len(examples), 8)
        work = tempfile.mkdtemp(prefix="qm-readme-")
        self.addCleanup(shutil.rmtree, work, True)
        # The README's own first step puts build/linux/bin on the PATH; the
        # tree under test puts its qm there instead.
        bin_dir = os.path.join(work, "bin")
        os.makedirs(bin_dir)
        qm_link = os.path.join(bin_dir, "qm")
        env = utf8_env()
        if EMULATOR:
            with open(qm_link, "w") as f:
                f.write('#!/bin/sh\nexec "%s" "%s" "$@"\n' % (EMULATOR, QM))
            os.chmod(qm_link, 0o755)
            env["WINEPREFIX"] = private_wineprefix(work)
        else:
            os.symlink(QM, qm_link)
        folder = os.path.join(work, "folder")
        os.makedirs(folder)
        # One namespace for the run: a shell in it runs each example.
        # (Nothing of it may hold the test's output open once it ends.)
        holder = subprocess.Popen(["unshare", "-n", "sh", "-c",
                                   "ip link set lo up && echo up && exec sleep 600"],
                                  stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.DEVNULL)
        self.addCleanup(holder.wait)
        self.addCleanup(holder.kill)
        self.addCleanup(holder.stdout.close)
        self.assertEqual(holder.stdout.readline(), b"up\n", "the namespace's loopback is up")
        nsenter = ["nsenter", "--net=/proc/%d/ns/net" % holder.pid]
        background = []

        def shell(script):
            prelude = 'cd "%s" && set -e\n' % folder
            # The README's PATH line refers to the source tree's build.
            script = script.replace('export PATH="$PWD/build/linux/bin:$PATH"',
                                    'export PATH="%s:$PATH"' % bin_dir)
            return nsenter + ["bash", "-c", prelude + 'export PATH="%s:$PATH"\n' % bin_dir + script]

        def ctrl_c(proc):
            # As a terminal does: to the whole group of the example's shell.
            if proc.poll() is None:
                os.killpg(proc.pid, signal.SIGINT)

        def stop_background():
            for proc, script in background:
                ctrl_c(proc)
                code, out, err = finish(proc, timeout=20)
                self.assertIn(code, (0, 130), (script, out, err))
            background.clear()

        try:
            for kind, native_only, script in examples:
                if native_only and EMULATOR:
                    continue
                with self.subTest(example=script.strip()):
                    if kind == "start":
                        stop_background()
                        if "pyftpdlib" in script:
                            if not os.path.exists("/usr/bin/python3") or subprocess.run(
                                    ["/usr/bin/python3", "-c", "import pyftpdlib"]).returncode:
                                self.skipTest("pyftpdlib is not installed")
                        proc = subprocess.Popen(shell(script), stdout=subprocess.PIPE,
                                                stderr=subprocess.PIPE, env=env,
                                                start_new_session=True)
                        background.append((proc, script))
                        # Its first line says it listens (qm's, or the FTP
                        # server's "starting" once its socket is bound).
                        try:
                            wait_for(proc.stderr, re.compile(
                                rb"listening on|waiting on|serving on|starting FTP server"), 60)
                        except AssertionError as e:
                            self.fail("the example did not start: %s %r" % (e, finish(proc)))
                    else:
                        r = subprocess.run(shell(script), capture_output=True, env=env, timeout=300)
                        self.assertEqual(r.returncode, 0, (script, r.stdout, r.stderr))
                        if "cmp file.bin received.bin" in script:
                            self.assertIn(b"identical", r.stdout)
                        if "qm tb send --to" in script and not EMULATOR:
                            time.sleep(0.3)
                            proc, _ = background[-1]
                            ctrl_c(proc)
                            code, out, err = finish(proc)
                            background.clear()
                            self.assertEqual(out.decode("utf-8").splitlines(),
                                             ["你好", "from standard input\\n"])
            stop_background()
        finally:
            for proc, _ in background:
                if proc.poll() is None:
                    os.killpg(proc.pid, signal.SIGKILL)
            if EMULATOR:
                subprocess.run(nsenter + ["wineserver", "-k"], env=env, capture_output=True)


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
        if not is_root():
            raise unittest.SkipTest("an FTP server on port 21 needs root")
        if subprocess.run(["/usr/bin/python3", "-c", "import pyftpdlib"]).returncode != 0:
            raise unittest.SkipTest("pyftpdlib is not installed")
        cls.root = tempfile.mkdtemp(prefix="qm-ftp-")
        # An address of this process's block of ports: no other run of
        # these tests holds it while this one does.
        block = (BASE_PORT - qm_ports.FIRST_PORT) // qm_ports.BLOCK_PORTS
        cls.host = "127.0.2.%d" % (10 + block)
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
        cls.server.stdout.close()
        shutil.rmtree(cls.root, True)

    def ftp(self, *args, timeout=60, input_bytes=None):
        env = utf8_env(QM_FTP_PASSWORD=self.password)
        return run("ftp", "--host", self.host, "--user", "qm", *args, timeout=timeout, env=env,
                   input_bytes=input_bytes)

    def test_files_go_up_and_come_back_intact_also_through_pipes(self):
        data = os.urandom(1024 * 1024 + 77)
        up = self.ftp("put", "-", "up.bin", input_bytes=data)
        self.assertEqual(up.returncode, 0, up.stderr)
        with open(os.path.join(self.root, "up.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        down = self.ftp("get", "up.bin", "-")
        self.assertEqual(down.returncode, 0, down.stderr)
        self.assertEqual(down.stdout, data)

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
        self.assertIn(b"QM_FTP_REPLY_550", missing.stderr)

    def test_the_servers_words_stand_beside_the_code(self):
        os.makedirs(os.path.join(self.root, "full", "inside"), exist_ok=True)
        r = self.ftp("rmdir", "full")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"-550", r.stderr)
        self.assertIn(b"the server said: 550 ", r.stderr)

    def test_put_without_a_remote_name_keeps_the_local_one_and_both_modes_work(self):
        local_dir = tempfile.mkdtemp(prefix="qm-ftp-local-")
        try:
            local = os.path.join(local_dir, "same-name.txt")
            with open(local, "wb") as f:
                f.write(b"kept\r\n")
            for mode in ("--passive", "--active"):
                os.remove(os.path.join(self.root, "same-name.txt")) if os.path.exists(
                    os.path.join(self.root, "same-name.txt")) else None
                r = self.ftp(mode, "--port", "21", "put", local)
                self.assertEqual(r.returncode, 0, (mode, r.stderr))
                with open(os.path.join(self.root, "same-name.txt"), "rb") as f:
                    self.assertEqual(f.read(), b"kept\r\n")
        finally:
            shutil.rmtree(local_dir, True)

    def test_a_listing_shows_the_folder(self):
        listed = os.path.join(self.root, "many")
        os.mkdir(listed)
        for i in range(1000):
            open(os.path.join(listed, "entry%04d" % i), "wb").close()
        r = self.ftp("--dir", "many", "ls")
        self.assertEqual(r.returncode, 0, r.stderr)
        self.assertIn(b"entry0000", r.stdout)

    def test_ctrl_c_halts_a_download(self):
        big = os.path.join(self.root, "big.bin")
        with open(big, "wb") as f:
            f.write(os.urandom(40 * 1024 * 1024))
        target = big + ".down"
        proc = subprocess.Popen(command("ftp", "--host", self.host, "--user", "qm", "get", "big.bin",
                                        target), stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=utf8_env(QM_FTP_PASSWORD=self.password))
        deadline = time.time() + 20
        while time.time() < deadline and (not os.path.exists(target) or os.path.getsize(target) == 0):
            time.sleep(0.1)
        proc.send_signal(signal.SIGINT)
        pressed = time.time()
        out, err = proc.communicate(timeout=30)
        self.assertLess(time.time() - pressed, STOP_BOUND_S)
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
        proc = start("serial", "recv", "--device", self.device, "--count", "5", "-t", "8000")
        time.sleep(1.0)
        os.write(self.master, b"12345")
        code, out, err = finish(proc, timeout=20)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, b"12345")

    def test_a_device_that_does_not_exist(self):
        r = run("serial", "send", "--device", "/dev/qm-no-such-device", "x")
        self.assertEqual(r.returncode, 1)
        self.assertIn(b"OpenCommEx failed: -1", r.stderr)
        self.assertIn(b"No such file or directory", r.stderr)

    def holds_device(self, proc, timeout=20):
        """Waits until proc has the line's device open."""
        real = os.path.realpath(self.device)
        deadline = time.time() + timeout
        while time.time() < deadline and proc.poll() is None:
            try:
                fds = os.listdir(f"/proc/{proc.pid}/fd")
            except OSError:
                fds = []
            for fd in fds:
                try:
                    if os.path.realpath(f"/proc/{proc.pid}/fd/{fd}") == real:
                        return True
                except OSError:
                    pass
            time.sleep(0.02)
        return False

    def test_line_settings_reach_the_line(self):
        import termios
        r = run("serial", "send", "--device", self.device, "--stop-bits", "2", "--flow", "xonxoff",
                "--parity", "even", "x")
        self.assertEqual(r.returncode, 0, r.stderr)
        fd = os.open(self.device, os.O_RDWR | os.O_NOCTTY)
        try:
            iflag, _, cflag = termios.tcgetattr(fd)[:3]
        finally:
            os.close(fd)
        self.assertTrue(cflag & termios.CSTOPB)
        self.assertTrue(iflag & termios.IXON)
        r = run("serial", "send", "--device", self.device, "--parity", "sometimes", "x")
        self.assertEqual(r.returncode, 2)

    def test_send_shows_the_answer_within_its_timeout(self):
        proc = start("serial", "send", "--device", self.device, "--hex", "--timeout", "5000",
                     "--interval", "200", "0103")
        self.assertTrue(self.holds_device(proc), "qm did not open the line")
        got = b""
        deadline = time.time() + 10
        while len(got) < 2 and time.time() < deadline:
            try:
                got += os.read(self.master, 64)
            except OSError:  # EIO until the line's device side is open
                time.sleep(0.01)
        self.assertEqual(got, b"\x01\x03")
        os.write(self.master, b"\x01\x03\x02\x12\x34")
        code, out, err = finish(proc, timeout=20)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, b"0103021234\n")

    def test_recv_tells_a_vanished_device_from_silence(self):
        proc = start("serial", "recv", "--device", self.device, "-t", "30000")
        self.assertTrue(self.holds_device(proc), "qm did not open the line")
        os.close(self.master)
        self.master = os.open("/dev/null", os.O_RDONLY)  # for tearDown
        code, out, err = finish(proc, timeout=20)
        self.assertEqual(code, 1, err)
        self.assertIn(b"ReadCommEx failed: -5", err)
        self.assertIn(b"QM_SERIAL_ERR_GONE", err)

    def test_list_names_the_ports(self):
        r = run("serial", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        r = run("--json", "serial", "list")
        self.assertEqual(r.returncode, 0, r.stderr)
        events = [json.loads(line) for line in r.stdout.splitlines() if line.strip()]
        ports = [e for e in events if e.get("event") == "ports" or "ports" in e]
        self.assertTrue(ports, r.stdout)
        for port in ports[0]["ports"]:
            self.assertTrue(port["name"].startswith("/dev/"), port)


def main():
    global QM, EMULATOR, BASE_PORT
    QM = os.path.abspath(sys.argv[1])
    EMULATOR = sys.argv[2] if len(sys.argv) > 2 and sys.argv[2] else None
    # Ports of this process's own, from the pool every test on the machine
    # shares.
    BASE_PORT = qm_ports.block_base()
    # A program started at a terminal has the default Ctrl-C action. A test
    # runner started as a background job of a script has SIGINT ignored,
    # and an ignored signal stays ignored across exec: an example such as
    # the FTP server would then never see the Ctrl-C sent to it. A handler
    # of this process's own is reset to the default in every child.
    signal.signal(signal.SIGINT, signal.default_int_handler)
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])


if __name__ == "__main__":
    main()

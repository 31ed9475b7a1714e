"""Serial ports over a pseudo-terminal of the test's own: the line settings,
reads with time-outs, a vanished device, and the port list."""
import os
import sys
import time
from typing import Any, Iterator, List, Tuple

import pytest

from quelmarn import QuelmarnError, SerialPort, list_ports

pytestmark = pytest.mark.skipif(sys.platform == "win32", reason="needs a pseudo-terminal")


Line = Tuple[int, int, str]  # the terminal's two sides and the port's name


@pytest.fixture
def line() -> Iterator[Line]:
    import tty

    master, slave = os.openpty()
    tty.setraw(master)
    yield master, slave, os.ttyname(slave)
    for fd in (master, slave):
        try:
            os.close(fd)
        except OSError:
            pass


def test_bytes_cross_the_line_both_ways(line: Line) -> None:
    master, _, name = line
    with SerialPort(name, 19200, parity="even") as port:
        assert port.write(b"\x01\x03\x00\x00") == 4
        assert os.read(master, 16) == b"\x01\x03\x00\x00"
        os.write(master, b"\x01\x03\x02\x12\x34")
        assert port.read(16, timeout=2) == b"\x01\x03\x02\x12\x34"


def test_stop_bits_and_flow_control_reach_the_terminal(line: Line) -> None:
    import termios

    _, slave, name = line
    with SerialPort(name, 9600, stop_bits=2, flow="rtscts"):
        cflag = termios.tcgetattr(slave)[2]
        assert cflag & termios.CSTOPB
        assert cflag & termios.CRTSCTS
    with SerialPort(name, 9600, flow="xonxoff"):
        iflag, _, cflag = termios.tcgetattr(slave)[:3]
        assert not cflag & termios.CSTOPB
        assert iflag & termios.IXON and iflag & termios.IXOFF


def test_a_read_times_out_empty_and_within_its_bound(line: Line) -> None:
    _, _, name = line
    with SerialPort(name, timeout=0.3) as port:
        start = time.monotonic()
        assert port.read(8) == b""
        assert 0.25 <= time.monotonic() - start < 2.0
        start = time.monotonic()
        assert port.read(8, timeout=0) == b""
        assert time.monotonic() - start < 1.0


def test_a_vanished_device_raises_rather_than_reading_nothing(line: Line) -> None:
    master, _, name = line
    port = SerialPort(name)
    try:
        os.close(master)
        with pytest.raises(QuelmarnError) as failure:
            port.read(8, timeout=1)
        assert failure.value.code == -5
        assert failure.value.name == "QM_SERIAL_ERR_GONE"
    finally:
        port.close()


@pytest.mark.parametrize("kwargs, error", [
    ({"parity": "sometimes"}, ValueError),
    ({"stop_bits": 3}, ValueError),
    ({"flow": "carrier-pigeon"}, ValueError),
    ({"timeout": -1}, ValueError),
    ({"timeout": "1"}, TypeError),
    ({"data_bits": "8"}, TypeError),
])
def test_bad_settings_are_refused_before_the_port_opens(line: Line, kwargs: Any, error: Any) -> None:
    _, _, name = line
    with pytest.raises(error):
        SerialPort(name, **kwargs)
    with SerialPort(name):  # nothing was left open
        pass


def test_a_closed_port_refuses_io(line: Line) -> None:
    _, _, name = line
    port = SerialPort(name)
    port.close()
    with pytest.raises(ValueError):
        port.read()
    with pytest.raises(ValueError):
        port.write(b"x")
    assert "closed" in repr(port)


def test_the_port_list_has_device_names_the_port_opens_with() -> None:
    ports = list_ports()
    assert isinstance(ports, list)
    for p in ports:
        assert p.device.startswith("/dev/")
        assert (p.vid is None) == (p.pid is None)


def test_a_port_collected_open_warns_and_lets_go_of_the_device(line: Line) -> None:
    import gc
    import warnings

    _, _, name = line
    gc.collect()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        port = SerialPort(name)
        text = repr(port)
        del port
        gc.collect()
    assert [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)] == [
        f"unclosed {text}"]
    assert name in text
    with SerialPort(name):  # opened exclusively: it was closed
        pass


def test_ctrl_c_ends_a_long_read_and_the_port_reads_on(line: Line) -> None:
    import signal
    import threading

    master, _, name = line
    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    sent: List[float] = []

    def fire() -> None:
        sent.append(time.monotonic())
        os.kill(os.getpid(), signal.SIGINT)

    timer = threading.Timer(0.2, fire)
    try:
        with SerialPort(name, timeout=30) as port:
            timer.start()
            with pytest.raises(KeyboardInterrupt):
                port.read(8)
            assert sent and time.monotonic() - sent[0] < 0.2
            os.write(master, b"ok")
            assert port.read(2, timeout=5) == b"ok"
    finally:
        timer.cancel()
        signal.signal(signal.SIGINT, previous)

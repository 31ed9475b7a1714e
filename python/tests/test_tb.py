"""Datagram channels over loopback: messages both ways in both wire forms,
a file each way, and failures as exceptions."""
import pathlib
import threading
import time
from typing import Any, Callable

import pytest

import quelmarn
from quelmarn import tb

from conftest import Endpoint

FORMS = [("ansi", 32), ("utf-8", 16)]


def in_thread(function: Callable[..., Any], *args: Any) -> Any:
    """Runs function in a thread; .result() gives its value or raises its
    exception."""
    box = {}

    def run() -> None:
        try:
            box["value"] = function(*args)
        except BaseException as error:  # noqa: BLE001 - handed to the caller
            box["error"] = error

    thread = threading.Thread(target=run)
    thread.start()

    class Pending:
        @staticmethod
        def result(timeout: float = 60) -> Any:
            thread.join(timeout)
            assert not thread.is_alive(), "the worker did not end"
            if "error" in box:
                raise box["error"]
            return box["value"]

    return Pending


@pytest.mark.parametrize("encoding,width", FORMS, ids=[f[0] for f in FORMS])
def test_messages_both_ways(endpoint: Endpoint, encoding: str, width: int) -> None:
    (host_a, port_a), (host_b, port_b) = endpoint(0), endpoint(1)
    with tb.Channel(host_a, port_a, encoding=encoding, checksum_width=width) as a, \
            tb.Channel(host_b, port_b, encoding=encoding, checksum_width=width) as b:
        reader = in_thread(b.read, 5)
        a.send((host_b, port_b), "你好, quelmarn")
        message = reader.result()
        assert message.text == "你好, quelmarn"
        assert message.data == "你好, quelmarn".encode("gbk")
        assert message.sender[1] == port_a

        payload = bytes(range(1, 256)) * 4 if encoding == "ansi" else b"line\r\n" * 100
        reader = in_thread(a.read, 5)
        b.send((host_a, port_a), payload)
        assert reader.result().data == payload


def test_read_without_a_message_times_out(endpoint: Endpoint) -> None:
    host, port = endpoint()
    with tb.Channel(host, port) as channel:
        for timeout in (0, 0.05):
            started = time.monotonic()
            with pytest.raises(TimeoutError) as caught:
                channel.read(timeout=timeout)
            assert not isinstance(caught.value, quelmarn.QuelmarnError)
            assert timeout <= time.monotonic() - started < timeout + 1


def test_a_send_nobody_reads_times_out_with_its_state(endpoint: Endpoint) -> None:
    (host_a, port_a), (host_b, port_b) = endpoint(0), endpoint(1)
    with tb.Channel(host_a, port_a, attempts=1, ack_timeout=0.1) as a:
        with pytest.raises(TimeoutError) as caught:
            a.send((host_b, port_b), b"anyone?")
    error = caught.value
    assert isinstance(error, quelmarn.QuelmarnTimeoutError)
    assert error.code == quelmarn.codes.QM_TB_STATE_TIMED_OUT and error.export == "TB_SendShortMsg"
    assert error.name == "QM_TB_STATE_TIMED_OUT"
    assert error.text == tb.error_text(74) and error.text
    assert "acknowledgement" in error.meaning


@pytest.mark.parametrize("encoding,width", FORMS, ids=[f[0] for f in FORMS])
def test_a_file_each_way(endpoint: Endpoint, tmp_path: pathlib.Path, encoding: str, width: int) -> None:
    (host_a, port_a), (host_b, port_b) = endpoint(0), endpoint(1)
    if encoding == "ansi":
        content = bytes((i * 7 + i // 251) & 0xFF for i in range(300_000))
    else:
        # The text form carries text (a double-byte character across a
        # block boundary would fail its checksum).
        content = b"".join(b"line %05d of the text form\r\n" % i for i in range(3000))
    source = tmp_path / "source.bin"
    source.write_bytes(content)
    with tb.Channel(host_a, port_a, encoding=encoding, checksum_width=width) as a, \
            tb.Channel(host_b, port_b, encoding=encoding, checksum_width=width) as b:
        for sender, receiver, peer, name in ((a, b, (host_b, port_b), "at_b.bin"),
                                             (b, a, (host_a, port_a), "at_a.bin")):
            target = tmp_path / name
            receiver.receive_file(target, wait=False)
            sent = sender.send_file(peer, source, timeout=60)
            if name == "at_a.bin":
                # The final state is reported once; wait() still tells it
                # after status() has read it.
                deadline = time.monotonic() + 60
                while receiver.status().running and time.monotonic() < deadline:
                    time.sleep(0.01)
            received = receiver.wait(timeout=60)
            assert sent.state == received.state == tb.SUCCEEDED
            assert sent.percent == 100 and received.percent == 100
            assert target.read_bytes() == content


def test_a_file_goes_whole_in_a_window_and_one_block_at_a_time(endpoint: Endpoint,
                                                                 tmp_path: pathlib.Path) -> None:
    (host_a, port_a), (host_b, port_b) = endpoint(0), endpoint(1)
    content = bytes((i * 13 + i // 257) & 0xFF for i in range(500_000))
    source = tmp_path / "source.bin"
    source.write_bytes(content)
    with tb.Channel(host_a, port_a, packet_size=1000) as a, \
            tb.Channel(host_b, port_b, packet_size=1000) as b:
        assert a.set_window(0) == 1
        assert a.set_window(5000) == 1024
        for window in (1, 16):
            assert a.set_window(window) == window
            target = tmp_path / ("window%d.bin" % window)
            b.receive_file(target, wait=False)
            sent = a.send_file((host_b, port_b), source, timeout=60)
            assert sent.state == b.wait(timeout=60).state == tb.SUCCEEDED
            assert target.read_bytes() == content


def test_closed_channel_handles_are_refused(endpoint: Endpoint) -> None:
    host, port = endpoint()
    channel = tb.Channel(host, port)
    handle = channel.handle
    channel.close()
    channel.close()  # a second close does nothing
    assert channel.handle is None and channel.closed
    with pytest.raises(ValueError, match="closed channel"):
        channel.read(timeout=0)
    with pytest.raises(quelmarn.BadHandleError) as caught:
        quelmarn.ffi.call("TB_Halt", handle)
    assert caught.value.code == quelmarn.codes.QM_TB_ERR_BAD_HANDLE and caught.value.name == "QM_TB_ERR_BAD_HANDLE"


def test_a_second_channel_on_the_same_endpoint_is_refused(endpoint: Endpoint) -> None:
    host, port = endpoint()
    with tb.Channel(host, port):
        with pytest.raises(quelmarn.QuelmarnError) as caught:
            tb.Channel(host, port)
    assert caught.value.code == quelmarn.codes.QM_TB_ERR_ALREADY_OPEN

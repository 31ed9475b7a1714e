"""What a user of socket, ftplib and pyserial expects: time-outs in
seconds, blocking calls that wait and end as socket's do, exceptions in
OSError's hierarchy, arguments checked before any call, Ctrl-C at once
(a real SIGINT), and objects that close when collected, with a warning."""
import gc
import os
import pathlib
import signal
import threading
import time
import warnings
from typing import Any, Callable, Iterator, List

import pytest

import quelmarn
from quelmarn import _codes, tb, tcp

from conftest import Endpoint


# ---- exceptions

def test_the_error_classes_are_those_of_the_code_table() -> None:
    wanted = {"timeout": (quelmarn.QuelmarnTimeoutError, TimeoutError),
              "connection": (quelmarn.QuelmarnConnectionError, ConnectionError),
              "not_found": (quelmarn.QuelmarnFileNotFoundError, FileNotFoundError),
              "bad_handle": (quelmarn.BadHandleError, quelmarn.QuelmarnError)}
    exports = {family: exports[0] for family, (_, exports, _) in _codes.FAMILIES.items()}
    for (family, code), kind in _codes.KINDS.items():
        error = quelmarn.ffi.error(exports[family], code)
        cls, builtin = wanted[kind]
        assert type(error) is cls and isinstance(error, builtin) and isinstance(error, OSError)
        name, text, meaning = _codes.CODES[(family, code)]
        assert (error.code, error.name, error.text, error.meaning) == (code, name, text, meaning)
    # A code of no kind stays a plain QuelmarnError.
    plain = quelmarn.ffi.error("TB_OpenSocket", _codes.QM_TB_ERR_PORT_OUT_OF_RANGE)
    assert type(plain) is quelmarn.QuelmarnError and isinstance(plain, OSError)


def test_failures_raise_their_python_kind(endpoint: Endpoint, tmp_path: pathlib.Path) -> None:
    (host, port), (_, other) = endpoint(0), endpoint(1)
    with tb.Channel(host, port) as channel:
        with pytest.raises(FileNotFoundError) as missing:
            channel.send_file((host, other), tmp_path / "no such file")
        assert isinstance(missing.value, quelmarn.QuelmarnError)
        assert missing.value.code == _codes.QM_TB_ERR_FILE_OPEN_FAILED
    with pytest.raises(ConnectionError) as refused:
        tcp.Client(host, other)
    assert isinstance(refused.value, quelmarn.QuelmarnError)
    assert refused.value.code == _codes.QM_TCP_ERR_CONNECT_FAILED


BAD_ARGUMENTS: List[Any] = [
    (lambda h, p: tb.Channel(h, "5000"), TypeError),  # type: ignore
    (lambda h, p: tb.Channel(h, 70000), ValueError),
    (lambda h, p: tb.Channel(h, p, ack_timeout=-1), ValueError),
    (lambda h, p: tb.Channel(h, p, ack_timeout="1"), TypeError),  # type: ignore
    (lambda h, p: tb.Channel(h + "\0", p), ValueError),
    (lambda h, p: tb.Channel(5, p), TypeError),  # type: ignore
    (lambda h, p: tcp.Server(h, p, backlog=1.5), TypeError),  # type: ignore
    (lambda h, p: tcp.PlainClient(h, p, timeout=None), TypeError),  # type: ignore
    (lambda h, p: quelmarn.UdpSocket(h, True), TypeError),
    (lambda h, p: quelmarn.FtpSession(h, "user", None), TypeError),  # type: ignore
    (lambda h, p: quelmarn.stream_encrypt(1, "key"), TypeError),  # type: ignore
    (lambda h, p: quelmarn.delay(-1), ValueError),
]


@pytest.mark.parametrize("call,error", BAD_ARGUMENTS)
def test_wrong_arguments_are_refused_before_any_call(endpoint: Endpoint, call: Any,
                                                     error: Any) -> None:
    host, port = endpoint()
    with pytest.raises(error):
        call(host, port)
    with tb.Channel(host, port):  # nothing was opened on the endpoint
        pass


def test_calls_on_a_closed_object_raise_value_error(endpoint: Endpoint) -> None:
    (host, port), (_, udp_port) = endpoint(0), endpoint(1)
    channel = tb.Channel(host, port)
    server = tcp.Server(host, port)
    udp = quelmarn.UdpSocket(host, udp_port)
    for thing in (channel, server, udp):
        thing.close()
    calls: List[Callable[[], object]] = [
        lambda: channel.read(timeout=0), lambda: channel.send((host, port), b"x"),
        channel.status, lambda: server.accept(timeout=0), server.connections,
        lambda: udp.receive(timeout=0), lambda: udp.send(host, port, b"x")]
    for call in calls:
        with pytest.raises(ValueError, match="closed"):
            call()


def test_repr_shows_what_an_object_is_bound_to(endpoint: Endpoint) -> None:
    host, port = endpoint()
    with tb.Channel(host, port) as channel, tcp.Server(host, port) as server, \
            tcp.Client(host, port) as client:
        assert f"{host}:{port}" in repr(channel) and "Channel" in repr(channel)
        assert f"{host}:{port}" in repr(server) and "handle" in repr(server)
        assert f"to {host}:{port}" in repr(client)
        connection = server.accept(timeout=10)
        assert repr(connection).endswith(f"from {connection.peer[0]}:{connection.peer[1]}>")
    assert "closed" in repr(channel) and "closed" in repr(server)


# ---- blocking calls as socket's

def test_channel_messages_iterate_and_end_at_their_timeout(endpoint: Endpoint) -> None:
    (host_a, port_a), (host_b, port_b) = endpoint(0), endpoint(1)
    with tb.Channel(host_a, port_a) as a, tb.Channel(host_b, port_b) as b:
        texts = [f"message {i}" for i in range(4)]

        def send_all() -> None:
            for text in texts:
                a.send((host_b, port_b), text)

        sender = threading.Thread(target=send_all)
        sender.start()
        got = []
        for message in b.messages(timeout=10):
            got.append(message.text)
            if len(got) == len(texts):
                break
        sender.join(30)
        assert got == texts
        started = time.monotonic()
        assert list(b.messages(timeout=0.05)) == []
        assert time.monotonic() - started < 2


def test_tcp_accept_recv_and_the_end_of_the_stream(endpoint: Endpoint) -> None:
    host, port = endpoint()
    with tcp.Server(host, port) as server:
        with pytest.raises(TimeoutError):
            server.accept(timeout=0)
        client = tcp.Client(host, port)
        connection = server.accept(timeout=None)  # waits until the client is there
        with pytest.raises(TimeoutError):
            connection.recv(timeout=0.05)
        with pytest.raises(TimeoutError):
            client.recv(timeout=0)
        client.send(b"last words")
        assert connection.recv(timeout=10) == b"last words"
        client.close()
        assert connection.recv(timeout=10) == b""  # the end of the stream, as socket's
        assert connection.recv(timeout=0) == b""
        connection.close()
        assert server.connections() == []


def test_the_client_sees_the_end_of_the_stream_when_the_server_closes(
        endpoint: Endpoint) -> None:
    host, port = endpoint()
    server = tcp.Server(host, port)
    with tcp.Client(host, port) as client:
        connection = server.accept(timeout=10)
        server.send(connection, b"bye")
        assert client.recv(timeout=10) == b"bye"
        server.close()
        assert client.recv(timeout=10) == b""
        assert client.recv() == b""


# ---- Ctrl-C

@pytest.fixture
def interrupt() -> Iterator[Callable[[float], List[float]]]:
    """interrupt(after): a real SIGINT to this process after `after`
    seconds; the list it returns gets the time it was sent."""
    timers: List[threading.Timer] = []

    def arm(after: float) -> List[float]:
        sent: List[float] = []

        def fire() -> None:
            sent.append(time.monotonic())
            os.kill(os.getpid(), signal.SIGINT)

        timer = threading.Timer(after, fire)
        timers.append(timer)
        timer.start()
        return sent

    previous = signal.signal(signal.SIGINT, signal.default_int_handler)
    yield arm
    for timer in timers:
        timer.cancel()
    signal.signal(signal.SIGINT, previous)


def interrupted_within(call: Callable[[], object], arm: Callable[[float], List[float]]) -> float:
    """Seconds from the signal to the KeyboardInterrupt out of call()."""
    sent = arm(0.2)
    with pytest.raises(KeyboardInterrupt):
        call()
    caught = time.monotonic()
    assert sent, "the call ended before the signal"
    return caught - sent[0]


def test_ctrl_c_ends_a_channel_read_and_leaves_the_channel_usable(
        endpoint: Endpoint, interrupt: Callable[[float], List[float]]) -> None:
    (host_a, port_a), (host_b, port_b) = endpoint(0), endpoint(1)
    with tb.Channel(host_a, port_a) as a, tb.Channel(host_b, port_b) as b:
        assert interrupted_within(lambda: b.read(timeout=30), interrupt) < 0.2
        assert interrupted_within(lambda: list(b.messages()), interrupt) < 0.2
        reader = threading.Thread(target=lambda: a.send((host_b, port_b), b"after"))
        reader.start()
        assert b.read(timeout=10).data == b"after"
        reader.join(10)


def test_ctrl_c_ends_tcp_waits(endpoint: Endpoint,
                               interrupt: Callable[[float], List[float]]) -> None:
    host, port = endpoint()
    with tcp.Server(host, port) as server:
        assert interrupted_within(lambda: server.accept(), interrupt) < 0.2
        with tcp.Client(host, port) as client:
            connection = server.accept(timeout=10)
            assert interrupted_within(lambda: connection.recv(), interrupt) < 0.2
            assert interrupted_within(lambda: client.recv(), interrupt) < 0.2
            client.send(b"still open")
            assert connection.recv(timeout=10) == b"still open"


def test_ctrl_c_ends_a_transfer_wait_and_halt_stops_it(
        endpoint: Endpoint, tmp_path: pathlib.Path,
        interrupt: Callable[[float], List[float]]) -> None:
    host, port = endpoint()
    with tb.Channel(host, port, ack_timeout=30) as channel:
        channel.receive_file(tmp_path / "never.bin", wait=False)
        assert interrupted_within(lambda: channel.wait(), interrupt) < 0.2
        assert channel.status().running
        channel.halt()
        assert not channel.status().running


def test_ctrl_c_ends_a_send_that_waits_for_its_acknowledgement(
        endpoint: Endpoint, interrupt: Callable[[float], List[float]]) -> None:
    (host, port), (_, nobody) = endpoint(0), endpoint(1)
    channel = tb.Channel(host, port, attempts=1, ack_timeout=1.5)
    assert interrupted_within(lambda: channel.send((host, nobody), b"anyone?"), interrupt) < 0.2
    # The send goes on in the library; the channel waits for it, then closes.
    started = time.monotonic()
    channel.close()
    assert time.monotonic() - started < 5
    with tb.Channel(host, port):  # its endpoint is free again
        pass


def test_ctrl_c_ends_a_delay(interrupt: Callable[[float], List[float]]) -> None:
    assert interrupted_within(lambda: quelmarn.delay(30), interrupt) < 0.2


# ---- garbage collection

def collected_with_warning(make: Callable[[], object]) -> str:
    """Drops an open object; the text of the ResourceWarning it gave."""
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        thing = make()
        text = repr(thing)
        del thing
        gc.collect()
    found = [str(w.message) for w in caught if issubclass(w.category, ResourceWarning)]
    assert found == [f"unclosed {text}"]
    return text


def test_objects_collected_open_warn_and_close(endpoint: Endpoint) -> None:
    (host, port), (_, udp_port) = endpoint(0), endpoint(1)
    gc.collect()
    collected_with_warning(lambda: tb.Channel(host, port))
    collected_with_warning(lambda: tcp.Server(host, port))
    collected_with_warning(lambda: quelmarn.UdpSocket(host, udp_port))
    # Each one let go of its endpoint: a second open works.
    with tb.Channel(host, port), tcp.Server(host, port), quelmarn.UdpSocket(host, udp_port):
        pass


def test_closed_objects_are_collected_without_a_warning(endpoint: Endpoint) -> None:
    host, port = endpoint()
    gc.collect()
    with warnings.catch_warnings(record=True) as caught:
        warnings.simplefilter("always", ResourceWarning)
        with tb.Channel(host, port):
            pass
        channel = tb.Channel(host, port)
        channel.close()
        del channel
        gc.collect()
    assert [w for w in caught if issubclass(w.category, ResourceWarning)] == []

"""UDP sockets, the TCP message server and client, the plain TCP client and
Ping, over loopback."""
import os
import socket
import threading

import pytest

import quelmarn
from quelmarn import tcp

from conftest import Endpoint


def test_udp_datagrams(endpoint: Endpoint) -> None:
    (host_a, port_a), (host_b, port_b) = endpoint(0), endpoint(1)
    with quelmarn.UdpSocket(host_a, port_a) as a, quelmarn.UdpSocket(host_b, port_b) as b:
        with pytest.raises(TimeoutError):
            b.receive(timeout=0)
        assert a.send(host_b, port_b, b"\x00datagram\xff") == 10
        data, (sender, sender_port) = b.receive(timeout=10)
        assert data == b"\x00datagram\xff" and sender_port == port_a


def test_udp_refusals_carry_their_codes(endpoint: Endpoint) -> None:
    host, port = endpoint()
    with pytest.raises(quelmarn.QuelmarnError) as caught:
        quelmarn.UdpSocket(host, 0)
    assert (caught.value.code, caught.value.family) == (-1, "udp_open")
    with quelmarn.UdpSocket(host, port) as s:
        with pytest.raises(quelmarn.QuelmarnError) as caught:
            s.send(host, port, b"")
        assert caught.value.code == -2 and caught.value.meaning


def test_message_server_and_client(endpoint: Endpoint) -> None:
    host, port = endpoint()
    with tcp.Server(host, port) as server, tcp.Client(host, port) as client:
        connection = server.accept(timeout=10)
        assert connection.peer[0] == "127.0.0.1" or connection.peer[0].startswith("127.")
        assert [c.handle for c in server.connections()] == [connection.handle]

        assert client.send("请求 1") == len("请求 1".encode("gbk"))
        assert connection.recv(timeout=10) == "请求 1".encode("gbk")
        assert connection.send(b"reply \x00 bytes") == 13
        assert client.recv(timeout=10) == b"reply \x00 bytes"

        server.close_connection(connection)
        assert server.connections() == []
        with pytest.raises(quelmarn.BadHandleError) as caught:
            server.read(connection)
    assert caught.value.code == -49 and caught.value.family == "tcp"
    assert caught.value.text == tcp.error_text(-49)


def test_server_refuses_a_second_open_of_its_endpoint(endpoint: Endpoint) -> None:
    host, port = endpoint()
    with tcp.Server(host, port, start=False):
        with pytest.raises(quelmarn.QuelmarnError) as caught:
            tcp.Server(host, port)
    assert caught.value.code == -34 and caught.value.name


def test_plain_client_against_a_python_server(endpoint: Endpoint) -> None:
    host, port = endpoint()
    listener = socket.create_server((host, port))
    accepted = {}

    def serve() -> None:
        conn, _ = listener.accept()
        accepted["data"] = conn.recv(100)
        conn.sendall(b"pong")
        conn.close()

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        with tcp.PlainClient(host, port) as client:
            assert client.write(b"ping") == 4
            assert client.read(timeout=10) == b"pong"
            assert client.read(timeout=10) == b""  # the server closed: the end of the stream
            assert client.read(timeout=0) == b""
    finally:
        thread.join(10)
        listener.close()
    assert accepted["data"] == b"ping"


def test_plain_client_refused(endpoint: Endpoint) -> None:
    host, port = endpoint()
    with pytest.raises(quelmarn.QuelmarnConnectionError) as caught:
        tcp.PlainClient(host, port, timeout=0.5)
    assert (caught.value.code, caught.value.family) == (-2, "plain_connect")


def may_ping() -> bool:
    if os.geteuid() == 0:
        return True
    try:
        low, high = map(int, open("/proc/sys/net/ipv4/ping_group_range").read().split())
    except OSError:
        return False
    return any(low <= g <= high for g in os.getgroups() + [os.getgid()])


@pytest.mark.skipif(not may_ping(), reason="no raw-socket rights and no group in ping_group_range")
def test_ping_loopback() -> None:
    assert quelmarn.ping("127.0.0.1") is True

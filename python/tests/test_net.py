"""UDP sockets, the TCP message server and client, the plain TCP client and
Ping, over loopback."""
import os
import socket
import threading
import time

import pytest

import quelmarn
from quelmarn import tcp


def wait_for(predicate, timeout=10.0):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        value = predicate()
        if value:
            return value
        time.sleep(0.01)
    raise AssertionError("timed out")


def test_udp_datagrams(endpoint):
    (host_a, port_a), (host_b, port_b) = endpoint(0), endpoint(1)
    with quelmarn.UdpSocket(host_a, port_a) as a, quelmarn.UdpSocket(host_b, port_b) as b:
        assert b.receive() is None
        assert a.send(host_b, port_b, b"\x00datagram\xff") == 10
        data, (sender, sender_port) = b.receive()
        assert data == b"\x00datagram\xff" and sender_port == port_a


def test_udp_refusals_carry_their_codes(endpoint):
    host, port = endpoint()
    with pytest.raises(quelmarn.QuelmarnError) as caught:
        quelmarn.UdpSocket(host, 0)
    assert (caught.value.code, caught.value.family) == (-1, "udp_open")
    with quelmarn.UdpSocket(host, port) as s:
        with pytest.raises(quelmarn.QuelmarnError) as caught:
            s.send(host, port, b"")
        assert caught.value.code == -2 and caught.value.meaning


def test_message_server_and_client(endpoint):
    host, port = endpoint()
    with tcp.Server(host, port) as server, tcp.Client(host, port) as client:
        connection = wait_for(server.accept)
        assert connection.peer[0] == "127.0.0.1" or connection.peer[0].startswith("127.")
        assert [c.handle for c in server.connections()] == [connection.handle]

        assert client.send("请求 1") == len("请求 1".encode("gbk"))
        assert wait_for(lambda: server.read(connection)) == "请求 1".encode("gbk")
        assert server.send(connection, b"reply \x00 bytes") == 13
        assert wait_for(client.read) == b"reply \x00 bytes"

        server.close_connection(connection)
        assert server.connections() == []
        with pytest.raises(quelmarn.QuelmarnError) as caught:
            server.read(connection)
    assert caught.value.code == -49 and caught.value.family == "tcp"
    assert caught.value.text == tcp.error_text(-49)


def test_server_refuses_a_second_open_of_its_endpoint(endpoint):
    host, port = endpoint()
    with tcp.Server(host, port, start=False):
        with pytest.raises(quelmarn.QuelmarnError) as caught:
            tcp.Server(host, port)
    assert caught.value.code == -34 and caught.value.name


def test_plain_client_against_a_python_server(endpoint):
    host, port = endpoint()
    listener = socket.create_server((host, port))
    accepted = {}

    def serve():
        conn, _ = listener.accept()
        accepted["data"] = conn.recv(100)
        conn.sendall(b"pong")
        conn.close()

    thread = threading.Thread(target=serve)
    thread.start()
    try:
        with tcp.PlainClient(host, port) as client:
            assert client.write(b"ping") == 4
            assert wait_for(client.read) == b"pong"
            with pytest.raises(quelmarn.QuelmarnError) as caught:
                wait_for(client.read)  # the server closed: -1
            assert caught.value.code == -1
    finally:
        thread.join(10)
        listener.close()
    assert accepted["data"] == b"ping"


def test_plain_client_refused(endpoint):
    host, port = endpoint()
    with pytest.raises(quelmarn.QuelmarnError) as caught:
        tcp.PlainClient(host, port, timeout_ms=500)
    assert (caught.value.code, caught.value.family) == (-2, "plain_connect")


def may_ping():
    if os.geteuid() == 0:
        return True
    try:
        low, high = map(int, open("/proc/sys/net/ipv4/ping_group_range").read().split())
    except OSError:
        return False
    return any(low <= g <= high for g in os.getgroups() + [os.getgid()])


@pytest.mark.skipif(not may_ping(), reason="no raw-socket rights and no group in ping_group_range")
def test_ping_loopback():
    assert quelmarn.ping("127.0.0.1") is True

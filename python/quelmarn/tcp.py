"""TCP: the message server (TS_) and client (TC_), the plain client, Ping.

The message server and client exchange raw bytes without framing; each
message is preceded on the wire by one urgent probe byte, so both ends must
be this library. Background threads watch the peers with ICMP echo and
drop those that stop answering (on Linux that needs raw-socket rights or a
group inside net.ipv4.ping_group_range; without them they watch each
connection with TCP keep-alive instead).
"""
import ctypes
import os
from dataclasses import dataclass

from . import ffi
from .text import c_text, to_bytes, to_str

READ_ROOM = 8192


@dataclass(frozen=True)
class Connection:
    handle: int
    peer: tuple  # (address, port)


def _session_room():
    """Room for TS_GetConnSessions: 34 bytes per connection plus one. Every
    connection is an open socket of this process, so the open descriptors
    bound their number (with room for a few accepted meanwhile)."""
    try:
        count = len(os.listdir("/proc/self/fd"))
    except OSError:
        count = 16384
    return 34 * (count + 256) + 1


class Server:
    """A TCP message server on a local host and port; accepting starts at
    once unless start=False (then call start()). read_wait_us bounds each
    read (values above 1000 become 100)."""

    def __init__(self, host, port, backlog=5, read_wait_us=100, start=True):
        self.handle = ffi.call("TS_OpenTcpServer", c_text(host, "host"), port, backlog,
                               read_wait_us)
        if start:
            self.start()

    def start(self):
        """Starts the accept and detection threads (once)."""
        ffi.call("TS_StartAccept", self.handle)

    def accept(self):
        """The next connection not yet reported, or None."""
        handle = ctypes.c_int()
        peer = ctypes.create_string_buffer(16)
        port = ctypes.c_short()
        if ffi.call("TS_AcceptConn", self.handle, ctypes.byref(handle), peer, ctypes.byref(port)) == 0:
            return None
        return Connection(handle.value, (to_str(peer.value), port.value & 0xFFFF))

    def connections(self):
        """Every connection of the server: [Connection, ...]."""
        out = ctypes.create_string_buffer(_session_room())
        ffi.call("TS_GetConnSessions", self.handle, out)
        result = []
        for line in out.value.decode("ascii").split("\r\n"):
            if line:
                handle, address, port = line.split(" ")
                result.append(Connection(int(handle), (address, int(port))))
        return result

    @staticmethod
    def _handle(connection):
        return connection.handle if isinstance(connection, Connection) else connection

    def read(self, connection, size=READ_ROOM):
        """Up to size bytes from a connection, b"" when none arrived within
        the read wait. QuelmarnError -36 when it broke (it is removed)."""
        out = ctypes.create_string_buffer(size + 1)
        count = ffi.call("TS_ReadMsg", self.handle, self._handle(connection), out, size + 1)
        return out.raw[:count]

    def send(self, connection, data):
        """Sends bytes (or str in GB2312) to a connection; returns the count."""
        payload = to_bytes(data, "data")
        return ffi.call("TS_SendMsg", self.handle, self._handle(connection), payload, len(payload))

    def close_connection(self, connection):
        ffi.call("TS_CloseTcpConn", self.handle, self._handle(connection))

    def close(self):
        if self.handle is not None:
            handle, self.handle = self.handle, None
            ffi.call("TS_CloseTcpServer", handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class Client:
    """A connection to a TCP message server. With detect, a thread pings
    the server every 100 ms and closes the link when it stops answering."""

    def __init__(self, host, port, read_wait_us=100, detect=False):
        self.handle = ffi.call("TC_ConnToServer", c_text(host, "host"), port, read_wait_us)
        if detect:
            self.start_detection()

    def start_detection(self):
        """Starts the link-detection thread (once)."""
        ffi.call("TC_StartDect", self.handle)

    def send(self, data):
        payload = to_bytes(data, "data")
        return ffi.call("TC_SendMsg", self.handle, payload, len(payload))

    def read(self, size=READ_ROOM):
        """Up to size bytes, b"" when none arrived within the read wait."""
        out = ctypes.create_string_buffer(size + 1)
        count = ffi.call("TC_ReadMsg", self.handle, out, size + 1)
        return out.raw[:count]

    def close(self):
        if self.handle is not None:
            handle, self.handle = self.handle, None
            ffi.call("TC_CloseConn", handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class PlainClient:
    """A plain TCP connection (ConnectToServer): bytes as they are, no
    probe bytes. timeout_ms bounds the connect."""

    def __init__(self, host, port, timeout_ms=1000):
        self.handle = ffi.call("ConnectToServer", c_text(host, "host"), port, timeout_ms)

    def write(self, data):
        payload = to_bytes(data, "data")
        return ffi.call("WriteTcpClient", self.handle, payload, len(payload))

    def read(self):
        """Up to 8192 bytes; b"" when nothing arrived. QuelmarnError -1
        when the peer closed the connection."""
        out = ctypes.create_string_buffer(READ_ROOM + 1)
        count = ffi.call("ReadTcpClient", self.handle, out)
        return out.raw[:count]

    def close(self):
        if self.handle is not None:
            handle, self.handle = self.handle, None
            ffi.call("CloseTcpSocket", handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def ping(host):
    """Ping: whether host answers an ICMP echo request (four tries within
    about a second)."""
    return bool(ffi.Ping(c_text(host, "host")))


def error_text(code):
    """TCP_GetErrMsg: the library's text of a TCP code."""
    return ffi.library_text("tcp", code)

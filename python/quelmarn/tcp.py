"""TCP: the message server (TS_) and client (TC_), the plain client, Ping.

    with TcpServer("127.0.0.1", 7000) as server:
        while True:
            connection = server.accept()            # waits, as socket's does
            with connection:
                request = connection.recv(timeout=5)
                connection.send(b"reply")

recv() returns what has arrived (up to size bytes), b"" at the end of the
stream (the peer closed), and raises TimeoutError when nothing came within
its time-out (seconds; None waits until something does).

The message server and client exchange raw bytes without framing; each
message is preceded on the wire by one urgent probe byte, so both ends must
be this library. Background threads watch the peers with ICMP echo and
drop those that stop answering (on Linux that needs raw-socket rights or a
group inside net.ipv4.ping_group_range; without them they watch each
connection with TCP keep-alive instead).
"""
import ctypes
import os
from typing import Callable, List, Optional, Set, Tuple, Union

from . import _codes, ffi
from ._util import (Deadline, Resource, integer, milliseconds, port as check_port, run_blocking,
                    seconds, timed_out)
from .errors import QuelmarnError
from .text import Text, c_text, to_bytes, to_str

READ_ROOM = 8192
# The longest read wait the library keeps (microseconds): reads poll in it.
_READ_WAIT_US = 1000
_BROKEN = _codes.QM_TCP_ERR_CONNECTION_BROKEN
_BAD_CONNECTION = _codes.QM_TCP_ERR_BAD_CONNECTION
Peer = Tuple[str, int]


def _size(size: object) -> int:
    return integer(size, "size", 1, 1 << 24)


def _receive(read: Callable[[ctypes.Array, int], int], size: int,  # type: ignore[type-arg]
             timeout: Optional[float], export: str) -> Optional[bytes]:
    """What a read export gives within timeout: bytes, or None at the end
    of the stream. Each try waits the library's read wait (1 ms at most);
    between them a short sleep in which signals are seen."""
    deadline = Deadline(seconds(timeout))
    out = ctypes.create_string_buffer(size + 1)
    while True:
        count = read(out, size + 1)
        if count == _BROKEN:
            return None
        ffi.check(export, count)
        if count > 0:
            return out.raw[:count]
        if deadline.passed():
            raise timed_out("nothing arrived", timeout)
        deadline.sleep()


class Connection:
    """A connection the server accepted. Its data goes through the server;
    closing the server closes it."""

    def __init__(self, server: "Server", handle: int, peer: Peer) -> None:
        self.server = server
        self.handle = handle
        self.peer = peer  # (address, port)

    def recv(self, size: int = READ_ROOM, timeout: Optional[float] = None) -> bytes:
        return self.server.recv(self, size, timeout)

    read = recv

    def send(self, data: Text) -> int:
        return self.server.send(self, data)

    def close(self) -> None:
        self.server.close_connection(self)

    def __enter__(self) -> "Connection":
        return self

    def __exit__(self, *exc: object) -> None:
        self.close()

    def __eq__(self, other: object) -> bool:
        return (isinstance(other, Connection) and other.server is self.server
                and other.handle == self.handle)

    def __hash__(self) -> int:
        return hash((id(self.server), self.handle))

    def __repr__(self) -> str:
        return f"<quelmarn.tcp.Connection {self.handle} from {self.peer[0]}:{self.peer[1]}>"


def _session_room() -> int:
    """Room for TS_GetConnSessions: 34 bytes per connection plus one. Every
    connection is an open socket of this process, so the open descriptors
    bound their number (with room for a few accepted meanwhile)."""
    try:
        count = len(os.listdir("/proc/self/fd"))
    except OSError:
        count = 16384
    return 34 * (count + 256) + 1


class Server(Resource):
    """A TCP message server on a local host and port; accepting starts at
    once unless start=False (then call start())."""

    _what = "TCP server"

    def __init__(self, host: str, port: int, backlog: int = 5, start: bool = True) -> None:
        self.host = host
        self.port = check_port(port)
        self._ended: Set[int] = set()  # connections whose stream ended
        self._handle = ffi.call("TS_OpenTcpServer", c_text(host, "host"), self.port,
                                integer(backlog, "backlog", -2**31, 2**31 - 1), _READ_WAIT_US)
        if start:
            self.start()

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"handle {self._handle}"
        return f"<quelmarn.TcpServer {self.host}:{self.port} {state}>"

    def start(self) -> None:
        """Starts the accept and detection threads (once)."""
        ffi.call("TS_StartAccept", self._live())

    def accept(self, timeout: Optional[float] = None) -> Connection:
        """The next connection not yet reported: waits up to timeout
        seconds (None: until one comes; 0: only one already there), then
        raises TimeoutError."""
        deadline = Deadline(seconds(timeout))
        handle = ctypes.c_int()
        peer = ctypes.create_string_buffer(16)
        port = ctypes.c_short()
        while True:
            if ffi.call("TS_AcceptConn", self._live(), ctypes.byref(handle), peer,
                        ctypes.byref(port)) == 1:
                return Connection(self, handle.value, (to_str(peer.value), port.value & 0xFFFF))
            if deadline.passed():
                raise timed_out("no connection", timeout)
            deadline.sleep()

    def connections(self) -> List[Connection]:
        """Every connection of the server."""
        out = ctypes.create_string_buffer(_session_room())
        ffi.call("TS_GetConnSessions", self._live(), out)
        result = []
        for line in out.value.decode("ascii").split("\r\n"):
            if line:
                handle, address, port = line.split(" ")
                result.append(Connection(self, int(handle), (address, int(port))))
        return result

    @staticmethod
    def _connection(connection: Union[Connection, int]) -> int:
        if isinstance(connection, Connection):
            return connection.handle
        return integer(connection, "connection", -2**31, 2**31 - 1)

    def recv(self, connection: Union[Connection, int], size: int = READ_ROOM,
             timeout: Optional[float] = None) -> bytes:
        """Up to size bytes from a connection, as soon as some arrived; b""
        at the end of its stream (the peer closed it, or it broke: it is
        removed); TimeoutError when nothing came within timeout seconds."""
        size = _size(size)
        handle = self._live()
        which = self._connection(connection)
        if which in self._ended:
            return b""
        data = _receive(lambda out, n: int(ffi.TS_ReadMsg(handle, which, out, n)), size, timeout,
                        "TS_ReadMsg")
        if data is None:
            self._ended.add(which)
            return b""
        return data

    read = recv

    def send(self, connection: Union[Connection, int], data: Text) -> int:
        """Sends bytes (or str in GB2312) to a connection; returns the count."""
        payload = to_bytes(data, "data")
        return ffi.call("TS_SendMsg", self._live(), self._connection(connection), payload,
                        len(payload))

    def close_connection(self, connection: Union[Connection, int]) -> None:
        """Closes a connection (one whose stream ended is gone already)."""
        which = self._connection(connection)
        if which in self._ended:
            self._ended.discard(which)
            return
        ffi.call("TS_CloseTcpConn", self._live(), which)

    def _close_handle(self, handle: int) -> None:
        ffi.call("TS_CloseTcpServer", handle)


class Client(Resource):
    """A connection to a TCP message server. With detect, a thread pings
    the server every 100 ms and closes the link when it stops answering."""

    _what = "TCP client"

    def __init__(self, host: str, port: int, detect: bool = False) -> None:
        self.host = host
        self.port = check_port(port)
        self._ended = False
        self._handle = ffi.check("TC_ConnToServer", run_blocking(
            ffi.TC_ConnToServer, c_text(host, "host"), self.port, _READ_WAIT_US,
            abandoned=_close_if_open("TC_CloseConn")))
        if detect:
            self.start_detection()

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"handle {self._handle}"
        return f"<quelmarn.TcpClient to {self.host}:{self.port} {state}>"

    def start_detection(self) -> None:
        """Starts the link-detection thread (once)."""
        ffi.call("TC_StartDect", self._live())

    def send(self, data: Text) -> int:
        """Sends all of data; returns the count."""
        payload = to_bytes(data, "data")
        handle = self._live()
        return ffi.check("TC_SendMsg", run_blocking(ffi.TC_SendMsg, handle, payload, len(payload),
                                                    owner=self))

    def recv(self, size: int = READ_ROOM, timeout: Optional[float] = None) -> bytes:
        """Up to size bytes, as soon as some arrived; b"" at the end of the
        stream; TimeoutError when nothing came within timeout seconds."""
        size = _size(size)
        handle = self._live()
        if self._ended:
            return b""
        data = _receive(lambda out, n: int(ffi.TC_ReadMsg(handle, out, n)), size, timeout,
                        "TC_ReadMsg")
        if data is None:
            self._ended = True
            return b""
        return data

    read = recv

    def _close_handle(self, handle: int) -> None:
        try:
            ffi.call("TC_CloseConn", handle)
        except QuelmarnError as error:
            # A link the peer or the detection closed is gone already.
            if error.code != _BAD_CONNECTION:
                raise


class PlainClient(Resource):
    """A plain TCP connection (ConnectToServer): bytes as they are, no
    probe bytes. timeout (seconds, whole milliseconds) bounds each write."""

    _what = "TCP connection"

    def __init__(self, host: str, port: int, timeout: float = 1.0) -> None:
        self.host = host
        self.port = check_port(port)
        ms = milliseconds(timeout, "timeout", 1)
        self._ended = False
        self._handle = ffi.check("ConnectToServer", run_blocking(
            ffi.ConnectToServer, c_text(host, "host"), self.port, ms,
            abandoned=_close_if_open("CloseTcpSocket")))

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"handle {self._handle}"
        return f"<quelmarn.PlainTcpClient to {self.host}:{self.port} {state}>"

    def write(self, data: Text) -> int:
        """Writes 1 to 8192 bytes; returns the count."""
        payload = to_bytes(data, "data")
        handle = self._live()
        return ffi.check("WriteTcpClient", run_blocking(ffi.WriteTcpClient, handle, payload,
                                                        len(payload), owner=self))

    send = write

    def read(self, timeout: Optional[float] = None) -> bytes:
        """Up to 8192 bytes, as soon as some arrived; b"" at the end of the
        stream; TimeoutError when nothing came within timeout seconds."""
        deadline = Deadline(seconds(timeout))
        handle = self._live()
        if self._ended:
            return b""
        out = ctypes.create_string_buffer(READ_ROOM + 1)
        while True:
            count = int(ffi.ReadTcpClient(handle, out))
            if count == _codes.QM_PLAIN_READ_ERR_PEER_CLOSED:
                self._ended = True
                return b""
            ffi.check("ReadTcpClient", count)
            if count > 0:
                return out.raw[:count]
            if deadline.passed():
                raise timed_out("nothing arrived", timeout)
            deadline.sleep()

    recv = read

    def _close_handle(self, handle: int) -> None:
        ffi.call("CloseTcpSocket", handle)


def _close_if_open(export: str) -> Callable[[int], None]:
    """What closes a handle that an interrupted connect left."""
    def close(handle: int) -> None:
        if handle > 0:
            getattr(ffi, export)(handle)
    return close


def ping(host: str) -> bool:
    """Ping: whether host answers an ICMP echo request (four tries within
    about a second)."""
    return bool(run_blocking(ffi.Ping, c_text(host, "host")))


def error_text(code: int) -> str:
    """TCP_GetErrMsg: the library's text of a TCP code."""
    return ffi.library_text("tcp", code)

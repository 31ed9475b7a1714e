"""Plain UDP sockets (OpenUdpSocket and its family)."""
import ctypes
from typing import Optional, Tuple

from . import ffi
from ._util import Deadline, Resource, port as check_port, seconds, timed_out
from .text import Text, c_text, to_bytes, to_str

DATAGRAM_ROOM = 40960
# The socket's own wait for each send and receive (ms): receives wait in
# slices of it.
_SLICE_MS = 20


class UdpSocket(Resource):
    """A UDP socket bound to a local host and port. Use it as a context
    manager, or call close()."""

    _what = "UDP socket"

    def __init__(self, host: str, port: int) -> None:
        self.host = host
        self.port = check_port(port)
        self._handle = ffi.call("OpenUdpSocket", c_text(host, "host"), self.port, _SLICE_MS)

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"handle {self._handle}"
        return f"<quelmarn.UdpSocket {self.host}:{self.port} {state}>"

    def send(self, host: str, port: int, data: Text) -> int:
        """Sends one datagram; returns the byte count."""
        payload = to_bytes(data, "data")
        return ffi.call("WriteUdpSocket", self._live(), c_text(host, "host"), check_port(port),
                        payload, len(payload))

    def receive(self, timeout: Optional[float] = None) -> Tuple[bytes, Tuple[str, int]]:
        """One datagram as (data, (sender address, sender port)); waits up
        to timeout seconds (None: until one comes; 0 still waits one slice
        of 20 ms, the socket's shortest), then raises TimeoutError. Longer
        datagrams are cut to 40960 bytes."""
        deadline = Deadline(seconds(timeout))
        handle = self._live()
        sender = ctypes.create_string_buffer(16)
        port = ctypes.c_short()
        data = ctypes.create_string_buffer(DATAGRAM_ROOM + 1)
        while True:
            count = ffi.call("ReadUdpSocket", handle, sender, ctypes.byref(port), data)
            if count > 0:
                return data.raw[:count], (to_str(sender.value), port.value & 0xFFFF)
            if deadline.passed():
                raise timed_out("no datagram", timeout)

    recvfrom = receive

    def _close_handle(self, handle: int) -> None:
        ffi.call("CloseUdpSocket", handle)

"""Plain UDP sockets (OpenUdpSocket and its family)."""
import ctypes

from . import ffi
from .text import c_text, to_bytes, to_str

DATAGRAM_ROOM = 40960


class UdpSocket:
    """A UDP socket bound to a local host and port. timeout_ms bounds each
    send and receive (0 means 100 ms). Use it as a context manager, or call
    close()."""

    def __init__(self, host, port, timeout_ms=100):
        self.handle = ffi.call("OpenUdpSocket", c_text(host, "host"), port, timeout_ms)

    def send(self, host, port, data):
        """Sends one datagram; returns the byte count."""
        payload = to_bytes(data, "data")
        return ffi.call("WriteUdpSocket", self.handle, c_text(host, "host"), port, payload,
                        len(payload))

    def receive(self):
        """One datagram as (data, (sender address, sender port)), or None
        when none arrived within the time-out. Longer datagrams are cut to
        40960 bytes."""
        sender = ctypes.create_string_buffer(16)
        port = ctypes.c_short()
        data = ctypes.create_string_buffer(DATAGRAM_ROOM + 1)
        count = ffi.call("ReadUdpSocket", self.handle, sender, ctypes.byref(port), data)
        if count == 0:
            return None
        return data.raw[:count], (to_str(sender.value), port.value & 0xFFFF)

    def close(self):
        if self.handle is not None:
            handle, self.handle = self.handle, None
            ffi.call("CloseUdpSocket", handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

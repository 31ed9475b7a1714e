"""Serial and parallel ports, opened by the name the system knows them by
(COM1, LPT1; on Linux a device path such as /dev/ttyS0)."""
import ctypes

from . import ffi
from .text import c_text, to_bytes


class SerialPort:
    """A serial port in 8N1 at baud_rate, opened exclusively."""

    def __init__(self, name, baud_rate=9600):
        self.handle = ffi.call("OpenComm", c_text(str(name), "port name"), baud_rate)

    def read(self):
        """Up to 1024 bytes; the read ends after a pause of more than 1 ms
        between bytes, or after about 2 s (then b"")."""
        out = ctypes.create_string_buffer(1025)
        count = ffi.call("ReadComm", self.handle, out)
        return out.raw[:count]

    def write(self, data):
        """Discards unsent output and unread input, then writes; returns the
        count written."""
        payload = to_bytes(data, "data")
        return ffi.call("WriteComm", self.handle, payload, len(payload))

    def close(self):
        if self.handle is not None:
            handle, self.handle = self.handle, None
            ffi.call("CloseComm", handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


class ParallelPort:
    """A parallel port, opened exclusively."""

    def __init__(self, name):
        self.handle = ffi.call("OpenLpt", c_text(str(name), "port name"))

    def read(self):
        """Up to 100 bytes (b"" also when the read failed)."""
        out = ctypes.create_string_buffer(101)
        count = ffi.call("ReadLpt", self.handle, out)
        return out.raw[:count]

    def write(self, data):
        payload = to_bytes(data, "data")
        return ffi.call("WriteLpt", self.handle, payload, len(payload))

    def close(self):
        if self.handle is not None:
            handle, self.handle = self.handle, None
            ffi.call("CloseLpt", handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

"""Serial and parallel ports, opened by the name the system knows them by
(COM1, LPT1; on Linux a device path such as /dev/ttyS0)."""
import ctypes

from . import ffi
from .text import c_text, to_bytes


PARITIES = {"none": 0, "odd": 1, "even": 2, "mark": 3, "space": 4}
STOP_BITS = {1: 0, 1.5: 1, 2: 2}
FLOWS = {"none": 0, "rtscts": 1, "xonxoff": 2}

_TIMEOUT = -4  # QM_SERIAL_ERR_TIMEOUT: no byte within the time-out
_MAX_WAIT = 3600.0


def _milliseconds(seconds, what, low):
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, not {type(seconds).__name__}")
    ms = int(round(seconds * 1000))
    if not low <= ms <= _MAX_WAIT * 1000:
        raise ValueError(f"{what} must be from {low / 1000:g} to {_MAX_WAIT:g} seconds, not {seconds!r}")
    return ms


def _choice(table, value, what):
    key = value.lower() if isinstance(value, str) else value
    if key not in table:
        raise ValueError(f"{what} must be one of {', '.join(map(str, table))}, not {value!r}")
    return table[key]


class PortInfo:
    """A serial port the system knows, as list_ports() gives it."""

    __slots__ = ("device", "stable_device", "description", "vid", "pid")

    def __init__(self, device, stable_device, description, vid, pid):
        self.device = device                # what SerialPort takes
        self.stable_device = stable_device  # Linux: the /dev/serial/by-id name, or None
        self.description = description
        self.vid = vid                      # USB vendor id, or None
        self.pid = pid                      # USB product id, or None

    def __repr__(self):
        ids = f" {self.vid:04x}:{self.pid:04x}" if self.vid is not None else ""
        return f"<PortInfo {self.device!r} {self.description!r}{ids}>"


def list_ports():
    """The serial ports the system knows (ListComm), as PortInfo objects."""
    for _ in range(3):
        length = ffi.call("ListComm", None, 0)
        out = ctypes.create_string_buffer(length + 4096)
        result = ffi.ListComm(out, len(out))
        if result != -6:  # a port that came between the two calls: again
            ffi.check("ListComm", result)
            break
    else:
        ffi.check("ListComm", result)
    ports = []
    for line in out.raw[:result].decode("utf-8", "replace").split("\r\n"):
        if not line:
            continue
        device, stable, description, ids = (line.split("\t") + ["", "", ""])[:4]
        vid = pid = None
        if ids:
            vid, pid = (int(part, 16) for part in ids.split(":"))
        ports.append(PortInfo(device, stable or None, description, vid, pid))
    return ports


class SerialPort:
    """A serial port, opened exclusively, with the line's settings as
    keyword arguments (as pyserial takes them):

      data_bits           5 to 8
      parity              "none", "odd", "even", "mark" or "space"
      stop_bits           1, 1.5 or 2
      flow                "none", "rtscts" or "xonxoff"
      timeout             seconds a read waits at most (default 2.05, as
                          the library's plain open)
      inter_byte_timeout  seconds of quiet between bytes that end a read
                          (0: none)

    Modbus RTU's default line: SerialPort(name, 19200, parity="even").
    """

    def __init__(self, name, baud_rate=9600, *, data_bits=8, parity="none", stop_bits=1,
                 flow="none", timeout=2.05, inter_byte_timeout=0.001):
        if isinstance(baud_rate, bool) or not isinstance(baud_rate, int):
            raise TypeError("baud_rate must be an int")
        if isinstance(data_bits, bool) or not isinstance(data_bits, int):
            raise TypeError("data_bits must be an int")
        self.handle = None
        self.name = str(name)
        self.timeout = timeout
        self._timeout_ms = _milliseconds(timeout, "timeout", 1)
        interval_ms = _milliseconds(inter_byte_timeout, "inter_byte_timeout", 0)
        self.handle = ffi.call("OpenCommEx", c_text(self.name, "port name"), baud_rate, data_bits,
                               _choice(PARITIES, parity, "parity"),
                               _choice(STOP_BITS, stop_bits, "stop_bits"),
                               _choice(FLOWS, flow, "flow"), interval_ms, self._timeout_ms)

    def read(self, size=1024, timeout=None):
        """Up to size bytes; waits at most timeout seconds (None: the port's
        timeout) and ends early once the line falls quiet between bytes.
        b"" when nothing came. Raises QuelmarnError QM_SERIAL_ERR_GONE when
        the device went away (unplugged)."""
        if isinstance(size, bool) or not isinstance(size, int) or not 1 <= size <= 1 << 20:
            raise ValueError("size must be an int from 1 to 1048576")
        ms = self._timeout_ms if timeout is None else _milliseconds(timeout, "timeout", 0)
        out = ctypes.create_string_buffer(size)
        count = ffi.ReadCommEx(self._open(), out, size, ms)
        if count == _TIMEOUT:
            return b""
        ffi.check("ReadCommEx", count)
        return out.raw[:count]

    def write(self, data):
        """Discards unsent output and unread input, then writes; returns the
        count written."""
        payload = to_bytes(data, "data")
        return ffi.call("WriteComm", self._open(), payload, len(payload))

    def _open(self):
        if self.handle is None:
            raise ValueError("I/O on a closed serial port")
        return self.handle

    def close(self):
        if self.handle is not None:
            handle, self.handle = self.handle, None
            ffi.call("CloseComm", handle)

    def __repr__(self):
        state = "closed" if self.handle is None else f"handle {self.handle}"
        return f"<SerialPort {self.name!r} {state}>"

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

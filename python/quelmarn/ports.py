"""Serial and parallel ports, opened by the name the system knows them by
(COM1, LPT1; on Linux a device path such as /dev/ttyS0)."""
import ctypes
from typing import Dict, List, Optional

from . import ffi
from ._util import Resource, integer
from .text import Text, c_text, to_bytes


PARITIES: Dict[str, int] = {"none": 0, "odd": 1, "even": 2, "mark": 3, "space": 4}
STOP_BITS: Dict[float, int] = {1: 0, 1.5: 1, 2: 2}
FLOWS: Dict[str, int] = {"none": 0, "rtscts": 1, "xonxoff": 2}

_TIMEOUT = -4  # QM_SERIAL_ERR_TIMEOUT: no byte within the time-out
_MAX_WAIT = 3600.0
_SLICE_MS = 100


def _milliseconds(seconds: object, what: str, low: int) -> int:
    if isinstance(seconds, bool) or not isinstance(seconds, (int, float)):
        raise TypeError(f"{what} must be a number of seconds, not {type(seconds).__name__}")
    ms = int(round(seconds * 1000))
    if not low <= ms <= _MAX_WAIT * 1000:
        raise ValueError(f"{what} must be from {low / 1000:g} to {_MAX_WAIT:g} seconds, not {seconds!r}")
    return ms


def _choice(table: Dict, value: object, what: str) -> int:  # type: ignore[type-arg]
    key = value.lower() if isinstance(value, str) else value
    if key not in table:
        raise ValueError(f"{what} must be one of {', '.join(map(str, table))}, not {value!r}")
    return int(table[key])


class PortInfo:
    """A serial port the system knows, as list_ports() gives it."""

    __slots__ = ("device", "stable_device", "description", "vid", "pid")

    def __init__(self, device: str, stable_device: Optional[str], description: str,
                 vid: Optional[int], pid: Optional[int]) -> None:
        self.device = device                # what SerialPort takes
        self.stable_device = stable_device  # Linux: the /dev/serial/by-id name, or None
        self.description = description
        self.vid = vid                      # USB vendor id, or None
        self.pid = pid                      # USB product id, or None

    def __repr__(self) -> str:
        ids = f" {self.vid:04x}:{self.pid:04x}" if self.vid is not None else ""
        return f"<PortInfo {self.device!r} {self.description!r}{ids}>"


def list_ports() -> List[PortInfo]:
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


class SerialPort(Resource):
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

    _what = "serial port"

    def __init__(self, name: str, baud_rate: int = 9600, *, data_bits: int = 8,
                 parity: str = "none", stop_bits: float = 1, flow: str = "none",
                 timeout: float = 2.05, inter_byte_timeout: float = 0.001) -> None:
        integer(baud_rate, "baud_rate", -2**31, 2**31 - 1)
        integer(data_bits, "data_bits", -2**31, 2**31 - 1)
        self.name = str(name)
        self.timeout = timeout
        self._timeout_ms = _milliseconds(timeout, "timeout", 1)
        interval_ms = _milliseconds(inter_byte_timeout, "inter_byte_timeout", 0)
        self._handle = ffi.call("OpenCommEx", c_text(self.name, "port name"), baud_rate, data_bits,
                               _choice(PARITIES, parity, "parity"),
                               _choice(STOP_BITS, stop_bits, "stop_bits"),
                               _choice(FLOWS, flow, "flow"), interval_ms, self._timeout_ms)

    def read(self, size: int = 1024, timeout: Optional[float] = None) -> bytes:
        """Up to size bytes; waits at most timeout seconds (None: the port's
        timeout) and ends early once the line falls quiet between bytes.
        b"" when nothing came (as pyserial's read). Waits of more than 100 ms
        go in slices of 100 ms, so that Ctrl-C ends them at once. Raises QuelmarnError QM_SERIAL_ERR_GONE when
        the device went away (unplugged)."""
        if isinstance(size, bool) or not isinstance(size, int) or not 1 <= size <= 1 << 20:
            raise ValueError("size must be an int from 1 to 1048576")
        ms = self._timeout_ms if timeout is None else _milliseconds(timeout, "timeout", 0)
        handle = self._live()
        out = ctypes.create_string_buffer(size)
        while True:
            wait = min(ms, _SLICE_MS)
            count = int(ffi.ReadCommEx(handle, out, size, wait))
            ms -= wait
            if count == _TIMEOUT and ms > 0:
                continue
            if count == _TIMEOUT:
                return b""
            ffi.check("ReadCommEx", count)
            return out.raw[:count]

    def write(self, data: Text) -> int:
        """Discards unsent output and unread input, then writes; returns the
        count written."""
        payload = to_bytes(data, "data")
        return ffi.call("WriteComm", self._live(), payload, len(payload))

    def _close_handle(self, handle: int) -> None:
        ffi.call("CloseComm", handle)

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"handle {self._handle}"
        return f"<quelmarn.SerialPort {self.name!r} {state}>"


class ParallelPort(Resource):
    """A parallel port, opened exclusively."""

    _what = "parallel port"

    def __init__(self, name: str) -> None:
        self.name = str(name)
        self._handle = ffi.call("OpenLpt", c_text(self.name, "port name"))

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"handle {self._handle}"
        return f"<quelmarn.ParallelPort {self.name!r} {state}>"

    def read(self) -> bytes:
        """Up to 100 bytes (b"" also when the read failed)."""
        out = ctypes.create_string_buffer(101)
        count = ffi.call("ReadLpt", self._live(), out)
        return out.raw[:count]

    def write(self, data: Text) -> int:
        payload = to_bytes(data, "data")
        return ffi.call("WriteLpt", self._live(), payload, len(payload))

    def _close_handle(self, handle: int) -> None:
        ffi.call("CloseLpt", handle)

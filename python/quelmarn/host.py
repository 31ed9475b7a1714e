"""Who the machine is, and two small utilities."""
import ctypes
import socket
from typing import List

from . import ffi
from ._util import Deadline, integer, seconds as _seconds
from .text import to_str


def cpu_id() -> str:
    """GetCPUID: the processor's serial number as 24 hexadecimal characters."""
    out = ctypes.create_string_buffer(25)
    ffi.GetCPUID(out)
    return out.raw[:24].decode("ascii")


def local_ip() -> str:
    """GetLocalIP: the first IPv4 address of the local host. On Windows the
    socket library must have been started in the process (any socket of
    this package does)."""
    out = ctypes.create_string_buffer(16)
    ffi.call("GetLocalIP", out)
    return to_str(out.value)


def local_ip_addresses() -> List[str]:
    """GetLocalIPAddress: every IPv4 address of the local host."""
    out = ctypes.create_string_buffer(10001)  # the library builds it in 10000 bytes
    ffi.call("GetLocalIPAddress", out)
    return to_str(out.value).split(";")


def mac_addresses() -> List[str]:
    """GetLocalMac: the distinct adapter addresses ("00:1A:2B:3C:4D:5E")."""
    try:
        adapters = len(socket.if_nameindex())
    except (AttributeError, OSError):
        adapters = 0
    room = 18 * (max(adapters, 255) + 64)  # 18 bytes per adapter
    out = ctypes.create_string_buffer(room)
    count = ffi.call("GetLocalMac", out)
    return out.raw[:18 * count].decode("ascii").rstrip("\0").split(";") if count else []


def disk_serial(drive: int = 0) -> str:
    """GetLocalSerialID: the serial number of ATA drive `drive` (20
    characters)."""
    out = ctypes.create_string_buffer(21)
    ffi.call("GetLocalSerialID", integer(drive, "drive", 0, 255), out)
    return to_str(out.raw[:20])


def delay(seconds: float) -> None:
    """TimeDelay: suspends the calling thread for seconds (whole
    milliseconds), in slices of at most 100 ms so that Ctrl-C ends it."""
    deadline = Deadline(_seconds(seconds, "seconds", allow_none=False))
    while not deadline.passed():
        ffi.TimeDelay(max(1, int(deadline.slice() * 1000)))


def beep(frequency_hz: int, duration: float) -> bool:
    """ErrBeep: a tone on the system speaker for duration seconds (whole
    milliseconds); whether it sounded."""
    ms = int(round(float(_seconds(duration, "duration", allow_none=False) or 0) * 1000))
    return bool(ffi.ErrBeep(integer(frequency_hz, "frequency_hz", 0, 2**31 - 1), ms) != 0)

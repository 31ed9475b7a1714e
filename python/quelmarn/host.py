"""Who the machine is, and two small utilities."""
import ctypes
import socket

from . import ffi
from .text import to_str


def cpu_id():
    """GetCPUID: the processor's serial number as 24 hexadecimal characters."""
    out = ctypes.create_string_buffer(25)
    ffi.GetCPUID(out)
    return out.raw[:24].decode("ascii")


def local_ip():
    """GetLocalIP: the first IPv4 address of the local host. On Windows the
    socket library must have been started in the process (any socket of
    this package does)."""
    out = ctypes.create_string_buffer(16)
    ffi.call("GetLocalIP", out)
    return to_str(out.value)


def local_ip_addresses():
    """GetLocalIPAddress: every IPv4 address of the local host."""
    out = ctypes.create_string_buffer(10001)  # the library builds it in 10000 bytes
    ffi.call("GetLocalIPAddress", out)
    return to_str(out.value).split(";")


def mac_addresses():
    """GetLocalMac: the distinct adapter addresses ("00:1A:2B:3C:4D:5E")."""
    try:
        adapters = len(socket.if_nameindex())
    except (AttributeError, OSError):
        adapters = 0
    room = 18 * (max(adapters, 255) + 64)  # 18 bytes per adapter
    out = ctypes.create_string_buffer(room)
    count = ffi.call("GetLocalMac", out)
    return out.raw[:18 * count].decode("ascii").rstrip("\0").split(";") if count else []


def disk_serial(drive=0):
    """GetLocalSerialID: the serial number of ATA drive `drive` (20
    characters)."""
    out = ctypes.create_string_buffer(21)
    ffi.call("GetLocalSerialID", drive, out)
    return to_str(out.raw[:20])


def delay(milliseconds):
    """TimeDelay: suspends the calling thread."""
    ffi.TimeDelay(milliseconds)


def beep(frequency_hz, duration_ms):
    """ErrBeep: a tone on the system speaker; whether it sounded."""
    return ffi.ErrBeep(frequency_hz, duration_ms) != 0

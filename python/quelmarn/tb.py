"""Datagram channels (TB_): acknowledged short messages and file transfers
over UDP, each packet checksummed.

    with Channel("127.0.0.1", 5000) as channel:
        message = channel.read(wait_ms=5000)     # or channel.send(peer, b"...")

A channel does one exchange at a time; a send needs a reader waiting on
the other side. Calls on one channel must not overlap (use one thread per
channel, or a lock); different channels may be used from different threads.
"""
import ctypes
from dataclasses import dataclass

from . import _codes, ffi
from ._transfer import TransferWaiter
from .errors import QuelmarnError
from .text import c_text, to_bytes, to_str

IDLE = _codes.QM_TB_STATE_IDLE
TRANSFERRING = _codes.QM_TB_STATE_TRANSFERRING
SUCCEEDED = _codes.QM_TB_STATE_SUCCEEDED
READY = _codes.QM_TB_STATE_READY
MESSAGE_ROOM = 8000


@dataclass(frozen=True)
class Message:
    data: bytes
    sender: tuple  # (address, port)

    @property
    def text(self):
        """The data as str, decoded from GB2312."""
        return to_str(self.data)


@dataclass(frozen=True)
class Status:
    peer: tuple      # (address, port)
    percent: int
    state: int
    elapsed_ms: int

    @property
    def running(self):
        return self.state in (TRANSFERRING, READY)


class Channel(TransferWaiter):
    """A datagram channel on a local host and port.

    packet_size     data bytes per packet, 1 to 8000
    attempts        sends of a packet before giving up (0, 1 or 2 mean that
                    many; other values one more)
    ack_timeout_ms  the wait for an acknowledgement, also a receiver's idle
                    limit
    checksum_width  16 (CRC-16) or 32 (CRC-32)
    encoding        "ansi" for the binary wire form, "utf-8" for the text form
    """

    _IDLE, _SUCCEEDED, _QUERY = IDLE, SUCCEEDED, "TB_QueryStatus"

    def __init__(self, host, port, packet_size=MESSAGE_ROOM, attempts=3, ack_timeout_ms=1000,
                 checksum_width=32, encoding="ansi"):
        self.handle = ffi.call("TB_OpenSocket", c_text(host, "host"), port, packet_size,
                               attempts, ack_timeout_ms, checksum_width,
                               c_text(encoding, "encoding"))
        self._transfer = None
        self._final = None

    def send(self, peer, data):
        """Sends one message (bytes, or str in GB2312) to peer = (host,
        port) and waits for its acknowledgement. Raises QuelmarnError when
        it was not acknowledged."""
        host, port = peer
        payload = to_bytes(data, "data")
        ffi.call("TB_SendShortMsg", self.handle, c_text(host, "host"), port, payload, len(payload))

    def read(self, wait_ms=1000):
        """Waits up to wait_ms for a message, checks and acknowledges it.
        Returns a Message, or None when none came."""
        sender = ctypes.create_string_buffer(16)
        port = ctypes.c_short()
        data = ctypes.create_string_buffer(MESSAGE_ROOM + 1)
        length = ctypes.c_short()
        result = ffi.call("TB_ReadShortMsg", self.handle, sender, ctypes.byref(port), data,
                          ctypes.byref(length), wait_ms)
        if result == 0:
            return None
        return Message(data.raw[:length.value & 0xFFFF], (to_str(sender.value), port.value & 0xFFFF))

    def send_file(self, peer, path, wait=True, timeout=None):
        """Sends a file to peer = (host, port), whose channel receives it
        (receive_file). With wait, returns the final Status or raises;
        otherwise returns at once (see wait(), status(), halt())."""
        host, port = peer
        ffi.call("TB_StartSend", self.handle, c_text(host, "host"), port, c_text(str(path), "path"))
        self._transfer, self._final = "TB_StartSend", None
        return self.wait(timeout) if wait else None

    def receive_file(self, path, wait=True, timeout=None):
        """Receives one file into path (created when the sender's
        description arrives, deleted when the reception fails)."""
        ffi.call("TB_StartRev", self.handle, c_text(str(path), "path"))
        self._transfer, self._final = "TB_StartRev", None
        return self.wait(timeout) if wait else None

    def status(self):
        """The current exchange. A final state is reported once; the
        channel is idle afterwards."""
        peer = ctypes.create_string_buffer(16)
        port = ctypes.c_short()
        percent, state, elapsed = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        ffi.call("TB_QueryStatus", self.handle, peer, ctypes.byref(port), ctypes.byref(percent),
                 ctypes.byref(state), ctypes.byref(elapsed))
        return self._keep_final(Status((to_str(peer.value), port.value & 0xFFFF), percent.value,
                                       state.value, elapsed.value))

    def halt(self):
        """Halts a file transfer and waits for its worker to end."""
        ffi.call("TB_Halt", self.handle)

    def close(self):
        """Stops the channel's threads and closes it."""
        if self.handle is not None:
            handle, self.handle = self.handle, None
            ffi.call("TB_CloseSocket", handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def error_text(code):
    """TB_GetErrMsg: the library's text of a code or state."""
    return ffi.library_text("tb", code)


__all__ = ["Channel", "Message", "Status", "QuelmarnError", "error_text"]

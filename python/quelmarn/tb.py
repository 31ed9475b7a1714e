"""Datagram channels (TB_): acknowledged short messages and file transfers
over UDP, each packet checksummed.

    with Channel("127.0.0.1", 5000) as channel:
        message = channel.read(timeout=5)       # or channel.send(peer, b"...")
        for message in channel.messages(timeout=1):
            print(message.sender, message.text)

A channel does one exchange at a time; a send needs a reader waiting on
the other side. Calls on one channel must not overlap (use one thread per
channel, or a lock); different channels may be used from different threads.
Times are in seconds.
"""
import ctypes
from dataclasses import dataclass
from typing import Iterator, Optional, Tuple

from . import _codes, ffi
from ._transfer import TransferWaiter
from ._util import (Deadline, PathLike, fspath, integer, milliseconds, port as check_port,
                    run_blocking, seconds, timed_out)
from .errors import QuelmarnError
from .text import Text, c_text, to_bytes, to_str

IDLE = _codes.QM_TB_STATE_IDLE
TRANSFERRING = _codes.QM_TB_STATE_TRANSFERRING
SUCCEEDED = _codes.QM_TB_STATE_SUCCEEDED
READY = _codes.QM_TB_STATE_READY
MESSAGE_ROOM = 8000
Peer = Tuple[str, int]


@dataclass(frozen=True)
class Message:
    data: bytes
    sender: Peer  # (address, port)

    @property
    def text(self) -> str:
        """The data as str, decoded from GB2312."""
        return to_str(self.data)


@dataclass(frozen=True)
class Status:
    peer: Peer       # (address, port)
    percent: int
    state: int
    elapsed_ms: int

    @property
    def running(self) -> bool:
        return self.state in (TRANSFERRING, READY)


def _peer(peer: object) -> Tuple[bytes, int]:
    if not isinstance(peer, tuple) or len(peer) != 2:
        raise TypeError(f"a peer is a (host, port) tuple, not {peer!r}")
    return c_text(peer[0], "host"), check_port(peer[1])


class Channel(TransferWaiter):
    """A datagram channel on a local host and port.

    packet_size     data bytes per packet, 1 to 8000
    attempts        sends of a packet before giving up (0, 1 or 2 mean that
                    many; other values one more)
    ack_timeout     seconds to wait for an acknowledgement, also a
                    receiver's idle limit (whole milliseconds)
    checksum_width  16 (CRC-16) or 32 (CRC-32)
    encoding        "ansi" for the binary wire form, "utf-8" for the text form
    """

    _IDLE, _SUCCEEDED, _QUERY = IDLE, SUCCEEDED, "TB_QueryStatus"
    _what = "channel"

    def __init__(self, host: str, port: int, packet_size: int = MESSAGE_ROOM, attempts: int = 3,
                 ack_timeout: float = 1.0, checksum_width: int = 32,
                 encoding: str = "ansi") -> None:
        self.host = host
        self.port = check_port(port)
        ms = milliseconds(ack_timeout, "ack_timeout", 1)
        self._handle = ffi.call("TB_OpenSocket", c_text(host, "host"), self.port,
                                integer(packet_size, "packet_size", -2**31, 2**31 - 1),
                                integer(attempts, "attempts", -2**31, 2**31 - 1), ms,
                                integer(checksum_width, "checksum_width", -2**31, 2**31 - 1),
                                c_text(encoding, "encoding"))
        self._transfer = None
        self._final = None

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"handle {self._handle}"
        return f"<quelmarn.Channel {self.host}:{self.port} {state}>"

    def send(self, peer: Peer, data: Text) -> None:
        """Sends one message (bytes, or str in GB2312) to peer = (host,
        port) and waits for its acknowledgement (at most attempts x
        ack_timeout). Raises QuelmarnTimeoutError when it was not
        acknowledged, QuelmarnError for other failures."""
        host, peer_port = _peer(peer)
        payload = to_bytes(data, "data")
        handle = self._live()
        result = run_blocking(ffi.TB_SendShortMsg, handle, host, peer_port, payload, len(payload),
                              owner=self)
        ffi.check("TB_SendShortMsg", result)

    def read(self, timeout: Optional[float] = None) -> Message:
        """Waits up to timeout seconds (None: until one comes; 0: only a
        message already there) for a message, checks and acknowledges it.
        Raises TimeoutError when none came."""
        deadline = Deadline(seconds(timeout))
        handle = self._live()
        sender = ctypes.create_string_buffer(16)
        port = ctypes.c_short()
        data = ctypes.create_string_buffer(MESSAGE_ROOM + 1)
        length = ctypes.c_short()
        while True:
            # Slices of 100 ms: between them the channel keeps what comes.
            wait_ms = int(deadline.slice() * 1000)
            result = ffi.call("TB_ReadShortMsg", handle, sender, ctypes.byref(port), data,
                              ctypes.byref(length), wait_ms)
            if result == 1:
                return Message(data.raw[:length.value & 0xFFFF],
                               (to_str(sender.value), port.value & 0xFFFF))
            if deadline.passed():
                raise timed_out("no message", timeout)

    def messages(self, timeout: Optional[float] = None) -> Iterator[Message]:
        """The messages as they come; the iteration ends when none comes
        within timeout seconds of the last (None: it does not end)."""
        while True:
            try:
                message = self.read(timeout)
            except TimeoutError as error:
                if isinstance(error, QuelmarnError):
                    raise
                return
            yield message

    def send_file(self, peer: Peer, path: PathLike, wait: bool = True,
                  timeout: Optional[float] = None) -> Status:
        """Sends a file to peer = (host, port), whose channel receives it
        (receive_file). With wait, returns the final Status or raises;
        otherwise returns the running status at once (see wait(), status(),
        halt())."""
        host, peer_port = _peer(peer)
        ffi.call("TB_StartSend", self._live(), host, peer_port, c_text(fspath(path), "path"))
        self._transfer, self._final = "TB_StartSend", None
        return self.wait(timeout) if wait else self.status()

    def set_window(self, window: int) -> int:
        """How many file blocks a send keeps in flight when its receiver
        (of this library) offers a window: 1 is one at a time, the default
        64; clamped to 1..1024. Returns the window set."""
        result: int = ffi.call("TB_SetWindow", self._live(), int(window))
        return result

    def receive_file(self, path: PathLike, wait: bool = True,
                     timeout: Optional[float] = None) -> Status:
        """Receives one file into path (created when the sender's
        description arrives, deleted when the reception fails)."""
        ffi.call("TB_StartRev", self._live(), c_text(fspath(path), "path"))
        self._transfer, self._final = "TB_StartRev", None
        return self.wait(timeout) if wait else self.status()

    def wait(self, timeout: Optional[float] = None) -> Status:
        """Waits for the running transfer (see TransferWaiter.wait)."""
        status: Status = super().wait(timeout)
        return status

    def status(self) -> Status:
        """The current exchange. A final state is reported once; the
        channel is idle afterwards."""
        peer = ctypes.create_string_buffer(16)
        port = ctypes.c_short()
        percent, state, elapsed = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        ffi.call("TB_QueryStatus", self._live(), peer, ctypes.byref(port), ctypes.byref(percent),
                 ctypes.byref(state), ctypes.byref(elapsed))
        status: Status = self._keep_final(Status((to_str(peer.value), port.value & 0xFFFF),
                                                 percent.value, state.value, elapsed.value))
        return status

    def halt(self) -> None:
        """Halts a file transfer and waits for its worker to end."""
        ffi.check("TB_Halt", run_blocking(ffi.TB_Halt, self._live(), owner=self))

    def _close_handle(self, handle: int) -> None:
        # Stops the channel's threads.
        ffi.call("TB_CloseSocket", handle)


def error_text(code: int) -> str:
    """TB_GetErrMsg: the library's text of a code or state."""
    return ffi.library_text("tb", code)


__all__ = ["Channel", "Message", "Status", "QuelmarnError", "error_text"]

"""The FTP client (FTP_): a session on a server, one transfer at a time.

    with Session("ftp.example", "user", password) as ftp:
        ftp.cd("incoming")
        ftp.download("report.txt", "/tmp/report.txt")   # paths
        with open("log.txt", "rb") as f:
            ftp.store("log.txt", f)                     # file objects, as ftplib's
        buffer = io.BytesIO()
        ftp.retrieve("report.txt", buffer)

Transfers run in the library's worker; download(), upload(), retrieve()
and store() wait for them (Ctrl-C ends the wait at once; halt() stops the
transfer) unless wait=False. In active mode (the default) the server must
be able to connect back to this host for data; passive=True connects to
the server instead, and port= picks another port than 21. A failure
raises QuelmarnError; its `reply` holds the server's own words (its last
reply) where the server said something.
"""
import ctypes
import os
import shutil
import tempfile
from dataclasses import dataclass
from typing import BinaryIO, Optional, Tuple

from . import _codes, ffi
from ._transfer import TransferWaiter
from ._util import PathLike, fspath, integer, port as check_port, run_blocking
from .errors import QuelmarnError
from .text import c_text, to_str

IDLE = _codes.QM_FTP_STATE_IDLE
TRANSFERRING = _codes.QM_FTP_STATE_TRANSFERRING
HALTED = _codes.QM_FTP_STATE_HALTED
SUCCEEDED = _codes.QM_FTP_STATE_SUCCEEDED
REQUESTING = _codes.QM_FTP_STATE_REQUESTING

MODE_ACTIVE = 0
MODE_PASSIVE = 1
OPTION_UTF8 = 2
# Bytes copied at a time between a file object and the transfer's file.
_CHUNK = 1 << 16


@dataclass(frozen=True)
class Status:
    percent: int
    state: int
    elapsed_ms: int

    @property
    def running(self) -> bool:
        return self.state in (TRANSFERRING, REQUESTING)


class Session(TransferWaiter):
    """A logged-in FTP session."""

    _IDLE, _SUCCEEDED, _QUERY = IDLE, SUCCEEDED, "FTP_QueryStatus"
    _what = "FTP session"

    def __init__(self, host: str, user: str, password: str, port: int = 21,
                 passive: bool = False, utf8: bool = False) -> None:
        """Connects and logs in. port 21 in active mode without utf8 is the
        library's first connect, byte for byte; utf8 sends names in UTF-8
        to a server that offers it."""
        self.host = host
        self.port = check_port(port)
        self.user = user
        self._transfer = None
        self._final = None
        mode = (MODE_PASSIVE if passive else MODE_ACTIVE) | (OPTION_UTF8 if utf8 else 0)
        host_b, user_b, password_b = (c_text(host, "host"), c_text(user, "user"),
                                      c_text(password, "password"))
        first = self.port == 21 and mode == MODE_ACTIVE
        export = "FTP_ConnectToServer" if first else "FTP_ConnectToServerEx"

        def connect() -> Tuple[int, str]:
            # The words of a failed connect are the calling thread's.
            if first:
                handle = int(ffi.FTP_ConnectToServer(host_b, user_b, password_b))
            else:
                handle = int(ffi.FTP_ConnectToServerEx(host_b, self.port, user_b, password_b,
                                                       mode))
            return handle, "" if handle > 0 else _last_reply(0)

        def abandoned(done: Tuple[int, str]) -> None:
            _close_if_open(done[0])

        handle, reply = run_blocking(connect, abandoned=abandoned)
        try:
            self._handle = ffi.check(export, handle)
        except QuelmarnError as e:
            e.reply = reply
            raise

    def __repr__(self) -> str:
        state = "closed" if self._handle is None else f"handle {self._handle}"
        return f"<quelmarn.FtpSession {self.user}@{self.host}:{self.port} {state}>"

    def _call(self, export: str, *arguments: object) -> int:
        """Calls an export on the session (in slices that Ctrl-C ends); a
        failure carries the server's words."""
        handle = self._live()
        result = run_blocking(getattr(ffi, export), handle, *arguments, owner=self)
        try:
            return ffi.check(export, int(result))
        except QuelmarnError as e:
            e.reply = _last_reply(handle)
            raise

    def last_reply(self) -> str:
        """The server's last reply on this session, whole (every line)."""
        return _last_reply(self._live())

    def cwd(self) -> str:
        """The current directory on the server."""
        out = ctypes.create_string_buffer(994)
        self._call("FTP_GetCurrentDir", out)
        return to_str(out.value)

    pwd = cwd

    def cd(self, directory: str) -> None:
        self._call("FTP_ChangeDir", c_text(directory, "directory"))

    def cdup(self) -> None:
        self._call("FTP_CDUP")

    def mkdir(self, directory: str) -> None:
        self._call("FTP_CreateFileFolder", c_text(directory, "directory"))

    def rmdir(self, directory: str) -> None:
        self._call("FTP_DelFileFolder", c_text(directory, "directory"))

    def delete(self, name: str) -> None:
        self._call("FTP_DelFile", c_text(name, "file name"))

    def rename(self, old: str, new: str) -> None:
        self._call("FTP_ChangeName", c_text(old, "old name"), c_text(new, "new name"))

    def listing(self) -> str:
        """The server's listing of the current directory (up to 4096 bytes)."""
        out = ctypes.create_string_buffer(4097)
        count = self._call("FTP_GetList", out)
        return to_str(out.raw[:count])

    def _start(self, export: str, *arguments: object) -> None:
        self._call(export, *arguments)
        self._transfer, self._final = export, None

    def download(self, remote: str, local: PathLike, block_kb: int = 50, wait: bool = True,
                 timeout: Optional[float] = None) -> Status:
        """Fetches a remote file into a local path."""
        self._start("FTP_DownLoad", integer(block_kb, "block_kb", 1, 1 << 20),
                    c_text(remote, "remote name"), c_text(fspath(local), "local path"))
        return self.wait(timeout) if wait else self.status()

    def upload(self, local: PathLike, remote: str, wait: bool = True,
               timeout: Optional[float] = None) -> Status:
        """Stores a local file (not empty) under a remote name."""
        self._start("FTP_UpLoad", c_text(fspath(local), "local path"),
                    c_text(remote, "remote name"))
        return self.wait(timeout) if wait else self.status()

    def resume_download(self, remote: str, local: PathLike, block_kb: int = 50,
                        wait: bool = True, timeout: Optional[float] = None) -> Status:
        """Fetches the rest of a remote file into a local file that holds its
        start."""
        self._start("FTP_ResumeDownLoad", integer(block_kb, "block_kb", 1, 1 << 20),
                    c_text(remote, "remote name"), c_text(fspath(local), "local path"))
        return self.wait(timeout) if wait else self.status()

    def resume_upload(self, local: PathLike, remote: str, wait: bool = True,
                      timeout: Optional[float] = None) -> Status:
        """Stores the rest of a local file after what the server already
        has."""
        self._start("FTP_ResumeUpLoad", c_text(fspath(local), "local path"),
                    c_text(remote, "remote name"))
        return self.wait(timeout) if wait else self.status()

    def retrieve(self, remote: str, fileobj: BinaryIO, block_kb: int = 50,
                 timeout: Optional[float] = None) -> Status:
        """Fetches a remote file and writes its bytes to a binary file object
        (anything with write(bytes)), as ftplib's retrbinary. The transfer
        goes through a temporary file, removed afterwards."""
        if not callable(getattr(fileobj, "write", None)):
            raise TypeError("fileobj must have a write(bytes) method")
        with _scratch() as path:
            done = self.download(remote, path, block_kb, timeout=timeout)
            with open(path, "rb") as source:
                shutil.copyfileobj(source, fileobj, _CHUNK)
        return done

    def store(self, remote: str, fileobj: BinaryIO, timeout: Optional[float] = None) -> Status:
        """Stores the bytes read from a binary file object (anything with
        read(size)) under a remote name, as ftplib's storbinary. The library
        stores no empty file: ValueError when fileobj gives no byte."""
        if not callable(getattr(fileobj, "read", None)):
            raise TypeError("fileobj must have a read(size) method")
        with _scratch() as path:
            with open(path, "wb") as target:
                shutil.copyfileobj(fileobj, target, _CHUNK)
                empty = target.tell() == 0
            if empty:
                raise ValueError("the file object gave no bytes; an empty file cannot be stored")
            done = self.upload(path, remote, timeout=timeout)
        return done

    def wait(self, timeout: Optional[float] = None) -> Status:
        """Waits for the running transfer (see TransferWaiter.wait)."""
        status: Status = super().wait(timeout)
        return status

    def status(self) -> Status:
        percent, state, elapsed = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        ffi.call("FTP_QueryStatus", self._live(), ctypes.byref(percent), ctypes.byref(state),
                 ctypes.byref(elapsed))
        status: Status = self._keep_final(Status(percent.value, state.value, elapsed.value))
        return status

    def halt(self) -> None:
        """Halts the transfer and waits for its worker to end."""
        self._call("FTP_Halt")

    def _close_handle(self, handle: int) -> None:
        ffi.check("FTP_CloseConnect", run_blocking(ffi.FTP_CloseConnect, handle))


class _scratch:
    """A temporary file's path, removed on leaving."""

    def __enter__(self) -> str:
        descriptor, self.path = tempfile.mkstemp(prefix="quelmarn-ftp-")
        os.close(descriptor)
        return self.path

    def __exit__(self, *exc: object) -> None:
        try:
            os.unlink(self.path)
        except OSError:
            pass


def _close_if_open(handle: int) -> None:
    if handle > 0:
        ffi.FTP_CloseConnect(handle)


def _last_reply(handle: int) -> str:
    size = 4096
    out = ctypes.create_string_buffer(size)
    length = int(ffi.FTP_GetLastReply(handle, out, size))
    if length < 0:
        return ""
    if length >= size:
        out = ctypes.create_string_buffer(length + 1)
        ffi.FTP_GetLastReply(handle, out, length + 1)
    return to_str(out.value)


def error_text(code: int) -> str:
    """FTP_GetErrMsg: the library's text of an FTP code or state."""
    return ffi.library_text("ftp", code)

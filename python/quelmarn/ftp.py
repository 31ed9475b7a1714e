"""The FTP client (FTP_): an active-mode session on port 21.

    with Session("ftp.example", "user", password) as ftp:
        ftp.cd("incoming")
        ftp.download("report.txt", "/tmp/report.txt")

A session does one transfer at a time, in a worker thread; download() and
upload() wait for it unless wait=False. The server must be able to connect
back to this host for data (active mode).
"""
import ctypes
from dataclasses import dataclass

from . import _codes, ffi
from ._transfer import TransferWaiter
from .text import c_text, to_str

IDLE = _codes.QM_FTP_STATE_IDLE
TRANSFERRING = _codes.QM_FTP_STATE_TRANSFERRING
HALTED = _codes.QM_FTP_STATE_HALTED
SUCCEEDED = _codes.QM_FTP_STATE_SUCCEEDED
REQUESTING = _codes.QM_FTP_STATE_REQUESTING


@dataclass(frozen=True)
class Status:
    percent: int
    state: int
    elapsed_ms: int

    @property
    def running(self):
        return self.state in (TRANSFERRING, REQUESTING)


class Session(TransferWaiter):
    """A logged-in FTP session."""

    _IDLE, _SUCCEEDED, _QUERY = IDLE, SUCCEEDED, "FTP_QueryStatus"

    def __init__(self, host, user, password):
        self.handle = ffi.call("FTP_ConnectToServer", c_text(host, "host"), c_text(user, "user"),
                               c_text(password, "password"))
        self._transfer = None
        self._final = None

    def cwd(self):
        """The current directory on the server."""
        out = ctypes.create_string_buffer(994)
        ffi.call("FTP_GetCurrentDir", self.handle, out)
        return to_str(out.value)

    def cd(self, directory):
        ffi.call("FTP_ChangeDir", self.handle, c_text(directory, "directory"))

    def cdup(self):
        ffi.call("FTP_CDUP", self.handle)

    def mkdir(self, directory):
        ffi.call("FTP_CreateFileFolder", self.handle, c_text(directory, "directory"))

    def rmdir(self, directory):
        ffi.call("FTP_DelFileFolder", self.handle, c_text(directory, "directory"))

    def delete(self, name):
        ffi.call("FTP_DelFile", self.handle, c_text(name, "file name"))

    def rename(self, old, new):
        ffi.call("FTP_ChangeName", self.handle, c_text(old, "old name"), c_text(new, "new name"))

    def listing(self):
        """The server's listing of the current directory (up to 4096 bytes)."""
        out = ctypes.create_string_buffer(4097)
        count = ffi.call("FTP_GetList", self.handle, out)
        return to_str(out.raw[:count])

    def download(self, remote, local, block_kb=50, wait=True, timeout=None):
        """Fetches a remote file into a local path."""
        ffi.call("FTP_DownLoad", self.handle, block_kb, c_text(remote, "remote name"),
                 c_text(str(local), "local path"))
        self._transfer, self._final = "FTP_DownLoad", None
        return self.wait(timeout) if wait else None

    def upload(self, local, remote, wait=True, timeout=None):
        """Stores a local file (not empty) under a remote name."""
        ffi.call("FTP_UpLoad", self.handle, c_text(str(local), "local path"),
                 c_text(remote, "remote name"))
        self._transfer, self._final = "FTP_UpLoad", None
        return self.wait(timeout) if wait else None

    def status(self):
        percent, state, elapsed = ctypes.c_int(), ctypes.c_int(), ctypes.c_int()
        ffi.call("FTP_QueryStatus", self.handle, ctypes.byref(percent), ctypes.byref(state),
                 ctypes.byref(elapsed))
        return self._keep_final(Status(percent.value, state.value, elapsed.value))

    def halt(self):
        """Halts the transfer and waits for its worker to end."""
        ffi.call("FTP_Halt", self.handle)

    def close(self):
        if self.handle is not None:
            handle, self.handle = self.handle, None
            ffi.call("FTP_CloseConnect", handle)

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()


def error_text(code):
    """FTP_GetErrMsg: the library's text of an FTP code or state."""
    return ffi.library_text("ftp", code)

"""The FTP client (FTP_): a session on any port, in active or passive mode.

    with Session("ftp.example", "user", password, passive=True) as ftp:
        ftp.cd("incoming")
        ftp.download("report.txt", "/tmp/report.txt")

A session does one transfer at a time, in a worker thread; download() and
upload() wait for it unless wait=False. In active mode (the default, as the
library has always done) the server must be able to connect back to this
host for data; in passive mode this host connects to the server.

A failure raises QuelmarnError; its `reply` holds the server's own words
(its last reply) where the server said something.
"""
import ctypes
from dataclasses import dataclass

from . import _codes, ffi
from ._transfer import TransferWaiter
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

    def __init__(self, host, user, password, port=21, passive=False, utf8=False):
        """Connects and logs in. port 21 in active mode without utf8 is the
        library's first connect, byte for byte; utf8 sends names in UTF-8
        to a server that offers it."""
        self._transfer = None
        self._final = None
        self.handle = None
        mode = (MODE_PASSIVE if passive else MODE_ACTIVE) | (OPTION_UTF8 if utf8 else 0)
        try:
            if port == 21 and mode == MODE_ACTIVE:
                self.handle = ffi.call("FTP_ConnectToServer", c_text(host, "host"),
                                       c_text(user, "user"), c_text(password, "password"))
            else:
                self.handle = ffi.call("FTP_ConnectToServerEx", c_text(host, "host"), int(port),
                                       c_text(user, "user"), c_text(password, "password"), mode)
        except QuelmarnError as e:
            e.reply = _last_reply(0)
            raise

    def _call(self, export, *arguments):
        """Calls an export on the session; a failure carries the server's words."""
        try:
            return ffi.call(export, *arguments)
        except QuelmarnError as e:
            if self.handle is not None:
                e.reply = _last_reply(self.handle)
            raise

    def last_reply(self):
        """The server's last reply on this session, whole (every line)."""
        return _last_reply(self.handle)

    def cwd(self):
        """The current directory on the server."""
        out = ctypes.create_string_buffer(994)
        self._call("FTP_GetCurrentDir", self.handle, out)
        return to_str(out.value)

    def cd(self, directory):
        self._call("FTP_ChangeDir", self.handle, c_text(directory, "directory"))

    def cdup(self):
        self._call("FTP_CDUP", self.handle)

    def mkdir(self, directory):
        self._call("FTP_CreateFileFolder", self.handle, c_text(directory, "directory"))

    def rmdir(self, directory):
        self._call("FTP_DelFileFolder", self.handle, c_text(directory, "directory"))

    def delete(self, name):
        self._call("FTP_DelFile", self.handle, c_text(name, "file name"))

    def rename(self, old, new):
        self._call("FTP_ChangeName", self.handle, c_text(old, "old name"), c_text(new, "new name"))

    def listing(self):
        """The server's listing of the current directory (up to 4096 bytes)."""
        out = ctypes.create_string_buffer(4097)
        count = self._call("FTP_GetList", self.handle, out)
        return to_str(out.raw[:count])

    def download(self, remote, local, block_kb=50, wait=True, timeout=None):
        """Fetches a remote file into a local path."""
        self._call("FTP_DownLoad", self.handle, block_kb, c_text(remote, "remote name"),
                 c_text(str(local), "local path"))
        self._transfer, self._final = "FTP_DownLoad", None
        return self.wait(timeout) if wait else None

    def resume_download(self, remote, local, block_kb=50, wait=True, timeout=None):
        """Fetches the rest of a remote file into a local file that holds its start."""
        self._call("FTP_ResumeDownLoad", self.handle, block_kb, c_text(remote, "remote name"),
                   c_text(str(local), "local path"))
        self._transfer, self._final = "FTP_ResumeDownLoad", None
        return self.wait(timeout) if wait else None

    def resume_upload(self, local, remote, wait=True, timeout=None):
        """Stores the rest of a local file after what the server already has."""
        self._call("FTP_ResumeUpLoad", self.handle, c_text(str(local), "local path"),
                   c_text(remote, "remote name"))
        self._transfer, self._final = "FTP_ResumeUpLoad", None
        return self.wait(timeout) if wait else None

    def upload(self, local, remote, wait=True, timeout=None):
        """Stores a local file (not empty) under a remote name."""
        self._call("FTP_UpLoad", self.handle, c_text(str(local), "local path"),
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


def _last_reply(handle):
    size = 4096
    out = ctypes.create_string_buffer(size)
    length = ffi.FTP_GetLastReply(handle, out, size)
    if length < 0:
        return ""
    if length >= size:
        out = ctypes.create_string_buffer(length + 1)
        ffi.FTP_GetLastReply(handle, out, length + 1)
    return to_str(out.value)


def error_text(code):
    """FTP_GetErrMsg: the library's text of an FTP code or state."""
    return ffi.library_text("ftp", code)

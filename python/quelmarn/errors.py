"""The exceptions of every failure the library reports.

QuelmarnError is an OSError, so that code written for sockets and files
catches it; the failures that have a counterpart in Python's own
hierarchy raise a subclass that is also that counterpart (the table
api/code_kinds.tsv says which codes):

    QuelmarnTimeoutError       TimeoutError       no answer within a time-out
    QuelmarnConnectionError    ConnectionError    refused, broken, closed by the peer
    QuelmarnFileNotFoundError  FileNotFoundError  a file that cannot be opened
    BadHandleError             (QuelmarnError)    a handle the library does not know
"""
from typing import Dict, Type


class QuelmarnError(OSError):
    """A failure result of an export.

    code      the result (a negative code, a state such as 74, ...)
    export    the export that gave it
    family    the code family it belongs to ("tb", "tcp", "ftp", "udp_open", ...)
    name      its constant name in quelmarn.h (QM_TB_ERR_BAD_HANDLE), or ''
    text      the library's own Chinese text of it, or ''
    meaning   what it means, in English, or ''
    reply     the server's own words where a server gave the failure (FTP), or ''
    """

    reply = ""

    def __init__(self, export: str, code: int, family: str = "", name: str = "",
                 text: str = "", meaning: str = "") -> None:
        self.export = export
        self.code = code
        self.family = family
        self.name = name
        self.text = text
        self.meaning = meaning
        parts = [f"{export}: {code}"]
        if name:
            parts.append(name)
        if text:
            parts.append(text)
        message = " ".join(parts)
        if meaning:
            message += f" ({meaning})"
        super().__init__(message)

    def __reduce__(self):  # type: ignore[no-untyped-def]
        return (type(self), (self.export, self.code, self.family, self.name, self.text,
                             self.meaning))


class QuelmarnTimeoutError(QuelmarnError, TimeoutError):
    """No answer within a time-out (the library's own, or the caller's)."""


class QuelmarnConnectionError(QuelmarnError, ConnectionError):
    """A connection was refused, broke, or was closed by the peer."""


class QuelmarnFileNotFoundError(QuelmarnError, FileNotFoundError):
    """A file could not be opened (or, on a server, is not there)."""


class BadHandleError(QuelmarnError):
    """The library knows no open object of this handle."""


CLASSES: Dict[str, Type[QuelmarnError]] = {
    "timeout": QuelmarnTimeoutError,
    "connection": QuelmarnConnectionError,
    "not_found": QuelmarnFileNotFoundError,
    "bad_handle": BadHandleError,
}

"""quelmarn for Python: the library's exports through ctypes (ffi), and
a class or function per family above them.

    import quelmarn
    with quelmarn.Channel("127.0.0.1", 5000) as channel:
        channel.send(("127.0.0.1", 5001), "你好")

Texts are str (encoded in GB2312, code page 936) or bytes; results that
are bytes stay bytes. Every time-out is in seconds (None waits without
end, 0 does not wait). Every failure the library reports raises
QuelmarnError, an OSError that carries the code, its Chinese text and its
meaning; time-outs, broken connections, missing files and unknown handles
raise its subclasses that are also TimeoutError, ConnectionError and
FileNotFoundError (and BadHandleError). Wrong arguments raise TypeError or
ValueError, as does a call on a closed object. See ffi for how the library
is found (QUELMARN_LIBRARY first), and aio for asyncio.
"""
from typing import Any, Tuple

from ._version import __version__
from .errors import (BadHandleError, QuelmarnConnectionError, QuelmarnError,
                     QuelmarnFileNotFoundError, QuelmarnTimeoutError)
from . import ffi
from . import _codes as codes  # the code constants: quelmarn.codes.QM_TB_STATE_IDLE
from .crypto import (des_decrypt, des_encrypt, stream_decrypt, stream_decrypt_169,
                     stream_encrypt)
from .ftp import Session as FtpSession
from .host import (beep, cpu_id, delay, disk_serial, local_ip, local_ip_addresses,
                   mac_addresses)
from .ports import ParallelPort, PortInfo, SerialPort, list_ports
from .tb import Channel
from .tcp import Client as TcpClient, PlainClient as PlainTcpClient, Server as TcpServer, ping
from .text import (ENCODING, gb18030_to_utf8, gb2312_to_utf8, utf8_to_gb18030,
                   utf8_to_gb2312)
from .udp import UdpSocket


def __getattr__(name: str) -> Any:
    # quelmarn.aio is imported on first use: asyncio is not needed before.
    if name == "aio":
        import importlib
        return importlib.import_module(".aio", __name__)
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")


def describe(family: str, code: int) -> Tuple[str, str, str]:
    """(constant name, Chinese text, English meaning) of a code of a family
    ("tb", "tcp", "ftp", "udp_open", ...), from the library's code table;
    empty texts for a code it lacks."""
    from ._codes import CODES
    return CODES.get((family, code), ("", "", ""))


__all__ = [
    "QuelmarnError", "QuelmarnTimeoutError", "QuelmarnConnectionError",
    "QuelmarnFileNotFoundError", "BadHandleError", "aio", "ffi", "describe", "ENCODING", "Channel", "UdpSocket", "TcpServer",
    "TcpClient", "PlainTcpClient", "ping", "FtpSession", "SerialPort", "ParallelPort", "PortInfo", "list_ports",
    "des_encrypt", "des_decrypt", "stream_encrypt", "stream_decrypt", "stream_decrypt_169",
    "gb2312_to_utf8", "utf8_to_gb2312", "gb18030_to_utf8", "utf8_to_gb18030", "cpu_id", "local_ip", "local_ip_addresses",
    "mac_addresses", "disk_serial", "delay", "beep", "__version__",
]

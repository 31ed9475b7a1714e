"""Texts at the library's boundary, and its conversions: GB2312 / UTF-8 in
the form of the original library's peers, and GB18030 / standard UTF-8.

The library takes and gives 8-bit texts in the code page of the systems it
serves, Simplified Chinese (code page 936, which contains GB2312). Every
function of this package takes str or bytes: str is encoded with ENCODING,
bytes go through unchanged.
"""
import ctypes
from typing import Union

from . import ffi

ENCODING = "gbk"  # code page 936: GB2312 and its extension

# What the functions take as a text.
Text = Union[str, bytes, bytearray, memoryview]


def to_bytes(value: object, what: str = "text") -> bytes:
    """bytes for the library: str encoded in GB2312 (code page 936), bytes
    as they are. A text passed as a C string cannot hold a zero byte."""
    if isinstance(value, str):
        return value.encode(ENCODING)
    if isinstance(value, (bytearray, memoryview)):
        return bytes(value)
    if not isinstance(value, bytes):
        raise TypeError(f"{what} must be str or bytes, not {type(value).__name__}")
    return value


def c_text(value: object, what: str = "text") -> bytes:
    """A zero-terminated text argument."""
    data = to_bytes(value, what)
    if b"\0" in data:
        raise ValueError(f"{what} holds a zero byte, which would end it early")
    return data


def to_str(data: bytes) -> str:
    """A text of the library as str (undecodable bytes become U+FFFD)."""
    return data.decode(ENCODING, errors="replace")


def gb2312_to_utf8(text: Text) -> bytes:
    """GB2312ToUTF_8: the UTF-8 bytes of a GB2312 text. Pairs that are not
    characters of the code page become U+FFFD."""
    data = c_text(text)
    out = ctypes.create_string_buffer(len(data) * 3 // 2 + 4)
    ffi.GB2312ToUTF_8(out, data)
    return out.value


def utf8_to_gb2312(data: Text) -> bytes:
    """UTF_8ToGB2312: the GB2312 bytes of a UTF-8 text (str is taken as its
    UTF-8 form). What the code page cannot hold becomes "?"."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    data = c_text(data)
    out = ctypes.create_string_buffer(len(data) + 1)
    ffi.UTF_8ToGB2312(out, data)
    return out.value


# What an invalid input gives in the GB18030 conversions.
_ON_INVALID = {"strict": 0, "replace": 1}


def _bytes_only(data: object, what: str) -> bytes:
    if isinstance(data, (bytearray, memoryview)):
        data = bytes(data)
    if not isinstance(data, bytes):
        raise TypeError(f"{what} must be bytes, not {type(data).__name__}")
    return c_text(data, what)


def _standard(export: str, data: bytes, errors: str) -> bytes:
    if errors not in _ON_INVALID:
        raise ValueError(f"errors must be 'strict' or 'replace', not {errors!r}")
    mode = _ON_INVALID[errors]
    needed = ffi.call(export, None, 0, data, mode)
    out = ctypes.create_string_buffer(needed + 1)
    written = ffi.call(export, out, needed + 1, data, mode)
    return out.raw[:written]


def gb18030_to_utf8(data: Union[bytes, bytearray, memoryview], errors: str = "strict") -> bytes:
    """GB18030ToUTF_8: the standard UTF-8 of GB18030 bytes (all of Unicode;
    the middle dot A1A4 is C2B7). errors="strict" raises QuelmarnError
    (QM_TEXT_ERR_INVALID_INPUT) for bytes that are no GB18030 character;
    "replace" puts U+FFFD in their place. The bytes cannot hold a zero
    byte (ValueError)."""
    return _standard("GB18030ToUTF_8", _bytes_only(data, "GB18030 bytes"), errors)


def utf8_to_gb18030(data: Text, errors: str = "strict") -> bytes:
    """UTF_8ToGB18030: the GB18030 bytes of standard UTF-8 (str is taken as
    its UTF-8 form). errors="strict" raises QuelmarnError
    (QM_TEXT_ERR_INVALID_INPUT) for what is not shortest-form UTF-8 of a
    code point; "replace" puts U+FFFD (84 31 A4 37) in its place, one for
    each maximal part of a broken sequence, as Python's own decoder does."""
    if isinstance(data, str):
        data = data.encode("utf-8")
    return _standard("UTF_8ToGB18030", _bytes_only(data, "UTF-8 bytes"), errors)

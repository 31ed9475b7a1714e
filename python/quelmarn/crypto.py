"""The two ciphers whose texts hosts store and compare.

des_encrypt / des_decrypt (Encrypt, Decrypt): a DES-based cipher of texts
of up to 1016 bytes under a key of up to 7 characters; the cipher text is
bytes (without the terminator the library writes).

stream_encrypt / stream_decrypt / stream_decrypt_169 (tenpt_1106,
tdypt_1106, tjm2_1106): a stream cipher whose cipher text is upper-case
hexadecimal text.
"""
import ctypes

from . import ffi
from .text import Text, c_text, to_str

DES_TEXT_LIMIT = 1016
DES_CIPHER_LIMIT = 1023


def _round_up_8(n: int) -> int:
    return (n + 7) // 8 * 8


def des_encrypt(plain: Text, key: Text) -> bytes:
    """The cipher text of plain (str or bytes) under key (0 to 7
    characters). ValueError when the library refuses: a text over 1016
    bytes, a key of 8 characters or more."""
    data = c_text(plain, "plain text")
    secret = c_text(key, "key")
    out = ctypes.create_string_buffer(_round_up_8(len(data)) + 3)
    if not ffi.Encrypt(data, out, secret):
        raise ValueError("Encrypt refused the text or the key (texts of up to "
                         f"{DES_TEXT_LIMIT} bytes, keys of up to 7 characters)")
    return out.value


def des_decrypt(cipher: Text, key: Text) -> bytes:
    """The plain text (bytes) of a cipher text. ValueError when the library
    refuses it (not a cipher text of either form, more than 1023 cipher
    bytes)."""
    data = c_text(cipher, "cipher text")
    secret = c_text(key, "key")
    out = ctypes.create_string_buffer(_round_up_8(max(len(data), 8)) + 1)
    if not ffi.Decrypt(data, out, secret):
        raise ValueError("Decrypt refused the cipher text")
    return out.value


def _owned_text(pointer: object) -> bytes:
    # The library keeps its results for the life of the process.
    return ctypes.string_at(pointer) if pointer else b""  # type: ignore[arg-type]


def stream_encrypt(plain: Text, key: Text) -> str:
    """tenpt_1106: the hexadecimal cipher text (str) of plain; under an
    empty key the library gives the text itself (decoded from GB2312)."""
    return to_str(_owned_text(ffi.tenpt_1106(c_text(plain, "plain text"), c_text(key, "key"))))


def stream_decrypt(hex_text: Text, key: Text) -> bytes:
    """tdypt_1106: the plain text (bytes) of a hexadecimal cipher text; an
    empty result for text that is not such a cipher text."""
    return _owned_text(ffi.tdypt_1106(c_text(hex_text, "cipher text"), c_text(key, "key")))


def stream_decrypt_169(hex_text: Text, key: Text) -> bytes:
    """tjm2_1106: as stream_decrypt, for cipher texts made with the state
    of 169."""
    return _owned_text(ffi.tjm2_1106(c_text(hex_text, "cipher text"), c_text(key, "key")))

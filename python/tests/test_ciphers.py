"""The ciphers through the package, against the vectors of the C tests
(tests/api/crypto_test.cc): stored cipher texts must not change."""
from typing import Any
import pytest

import quelmarn

DES_VECTORS = [
    ("one block, empty key", b"12345678", b"", "0101D8CE8B7015132215"),
    ("nine bytes, two blocks", b"123456789", b"k0", "0101B6A5E5837FF422037A431CF67645C0CE"),
    ("GB2312 text and key", b"\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7", b"\xC3\xDC\xD4\xBF",
     "01010F754C43C7C62C1F"),
    ("key of 7 characters", b"Hello, world!", b"1234567", "0101D824088C7C2DB07E6603E83FC27F5BA0"),
    ("a zero cipher byte inside", b"text 8", b"key", "FF02064C0619E537A718"),
    ("the first cipher byte zero", b"text 365", b"key", "FF01014789A0C9A51147"),
    ("two zero cipher bytes in six blocks", b"The quick brown fox jumps over the lazy dog", b"k5",
     "FF01C34350326A29909CB6E6C5567EF066B75CB9D4363C92D2B4D88CB93AAF36D44754EEED63C73CA9AC96D5"
     "C28CFBA30992"),
]


@pytest.mark.parametrize("what,plain,key,cipher", DES_VECTORS, ids=[v[0] for v in DES_VECTORS])
def test_des_vectors_both_ways(what: Any, plain: Any, key: Any, cipher: Any) -> None:
    assert quelmarn.des_encrypt(plain, key).hex().upper() == cipher
    assert quelmarn.des_decrypt(bytes.fromhex(cipher), key) == plain


def test_des_takes_str_in_gb2312() -> None:
    assert quelmarn.des_encrypt("你好世界", "密钥").hex().upper() == "01010F754C43C7C62C1F"


@pytest.mark.parametrize("plain,key", [(b"x" * 1017, b"k"), (b"abc", b"12345678")],
                         ids=["text over 1016 bytes", "key of 8 characters"])
def test_des_refusals_raise(plain: Any, key: Any) -> None:
    with pytest.raises(ValueError):
        quelmarn.des_encrypt(plain, key)


def test_des_longest_text_comes_back() -> None:
    plain = bytes(range(1, 256)) * 3 + b"x" * 251  # 1016 bytes, no zero byte
    cipher = quelmarn.des_encrypt(plain, b"key")
    assert len(cipher) == 1016 + 2
    assert quelmarn.des_decrypt(cipher, b"key") == plain


def test_des_decrypt_refuses_what_is_no_cipher_text() -> None:
    with pytest.raises(ValueError):
        quelmarn.des_decrypt(b"\x01\x01" + b"x" * 1024, b"k")


STREAM_VECTORS = [
    ("ASCII", b"Hello", b"key", "416527744D"),
    ("one byte", b"a", b"k", "74"),
    ("GB2312 text and key", b"\xC4\xE3\xBA\xC3\xCA\xC0\xBD\xE7", b"\xC3\xDC\xD4\xBF", "EEA985D9F7C7A4B1"),
    ("bytes 0x0A 0xFF", b"\x03\xFF", b"key", "0AFF"),
]


@pytest.mark.parametrize("what,plain,key,hex_text", STREAM_VECTORS, ids=[v[0] for v in STREAM_VECTORS])
def test_stream_vectors_both_ways(what: Any, plain: Any, key: Any, hex_text: Any) -> None:
    assert quelmarn.stream_encrypt(plain, key) == hex_text
    assert quelmarn.stream_decrypt(hex_text, key) == plain


def test_stream_decrypt_169() -> None:
    assert quelmarn.stream_decrypt_169("4238047576B93F96BC4D0A", "key") == b"Hello, 169!"
    assert quelmarn.stream_decrypt("416527744D6F042C6C3672", "key") == b"Hello, 169!"


def test_stream_invalid_hex_gives_empty() -> None:
    assert quelmarn.stream_decrypt("0AF", "key") == b""


def test_texts_with_a_zero_byte_are_refused_before_the_library() -> None:
    with pytest.raises(ValueError, match="zero byte"):
        quelmarn.des_encrypt(b"ab\0cd", b"k")

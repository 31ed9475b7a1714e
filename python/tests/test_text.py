"""GB2312 / UTF-8 conversion and the str/bytes boundary."""
import pytest

import quelmarn


@pytest.mark.parametrize("gb,utf8", [
    (b"", b""),
    (b"plain ASCII", b"plain ASCII"),
    (b"\xC4\xE3\xBA\xC3", "你好".encode()),
    (b"\xA1\xA1", "\u3000".encode()),
    (b"\xC4", b"\xEF\xBF\xBD"),  # a lead byte alone at the end becomes U+FFFD
], ids=["empty", "ascii", "chinese", "ideographic space", "lone lead byte"])
def test_gb2312_to_utf8(gb, utf8):
    assert quelmarn.gb2312_to_utf8(gb) == utf8


@pytest.mark.parametrize("utf8,gb", [
    ("你好, world", b"\xC4\xE3\xBA\xC3, world"),
    ("😀", b"?"),               # a four-byte form has no place in the code page
    (b"\xC3", b"?"),            # a truncated form
    (b"\x80abc", b"?abc"),      # a stray continuation byte
], ids=["mixed", "four-byte form", "truncated", "stray continuation"])
def test_utf8_to_gb2312(utf8, gb):
    assert quelmarn.utf8_to_gb2312(utf8) == gb


def test_round_trip_of_every_gb2312_row_character():
    # Rows 16 to 87 of GB2312: the hanzi.
    text = "".join(bytes([hi, lo]).decode("gb2312") for hi in range(0xB0, 0xF8)
                   for lo in range(0xA1, 0xFF) if not (hi == 0xD7 and lo > 0xF9))
    gb = text.encode("gb2312")
    assert quelmarn.gb2312_to_utf8(gb) == text.encode("utf-8")
    assert quelmarn.utf8_to_gb2312(text) == gb


def test_str_goes_out_in_code_page_936_and_other_types_are_refused():
    assert quelmarn.text.to_bytes("你好") == b"\xC4\xE3\xBA\xC3"
    assert quelmarn.text.to_bytes(bytearray(b"ab")) == b"ab"
    with pytest.raises(TypeError):
        quelmarn.text.to_bytes(12)
    with pytest.raises(UnicodeEncodeError):
        quelmarn.text.to_bytes("😀")

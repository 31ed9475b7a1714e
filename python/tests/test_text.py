"""GB2312 / UTF-8 conversion and the str/bytes boundary."""
from typing import Any
import pytest

import quelmarn


@pytest.mark.parametrize("gb,utf8", [
    (b"", b""),
    (b"plain ASCII", b"plain ASCII"),
    (b"\xC4\xE3\xBA\xC3", "你好".encode()),
    (b"\xA1\xA1", "\u3000".encode()),
    (b"\xC4", b"\xEF\xBF\xBD"),  # a lead byte alone at the end becomes U+FFFD
], ids=["empty", "ascii", "chinese", "ideographic space", "lone lead byte"])
def test_gb2312_to_utf8(gb: Any, utf8: Any) -> None:
    assert quelmarn.gb2312_to_utf8(gb) == utf8


@pytest.mark.parametrize("utf8,gb", [
    ("你好, world", b"\xC4\xE3\xBA\xC3, world"),
    ("😀", b"?"),               # a four-byte form has no place in the code page
    (b"\xC3", b"?"),            # a truncated form
    (b"\x80abc", b"?abc"),      # a stray continuation byte
], ids=["mixed", "four-byte form", "truncated", "stray continuation"])
def test_utf8_to_gb2312(utf8: Any, gb: Any) -> None:
    assert quelmarn.utf8_to_gb2312(utf8) == gb


def test_round_trip_of_every_gb2312_row_character() -> None:
    # Rows 16 to 87 of GB2312: the hanzi.
    text = "".join(bytes([hi, lo]).decode("gb2312") for hi in range(0xB0, 0xF8)
                   for lo in range(0xA1, 0xFF) if not (hi == 0xD7 and lo > 0xF9))
    gb = text.encode("gb2312")
    assert quelmarn.gb2312_to_utf8(gb) == text.encode("utf-8")
    assert quelmarn.utf8_to_gb2312(text) == gb


def test_str_goes_out_in_code_page_936_and_other_types_are_refused() -> None:
    assert quelmarn.text.to_bytes("你好") == b"\xC4\xE3\xBA\xC3"
    assert quelmarn.text.to_bytes(bytearray(b"ab")) == b"ab"
    with pytest.raises(TypeError):
        quelmarn.text.to_bytes(12)
    with pytest.raises(UnicodeEncodeError):
        quelmarn.text.to_bytes("😀")


# ---- GB18030 and standard UTF-8 ----

# Cells whose code point the standard changed after its first edition, which
# Python's gb18030 codec follows: (cell, code point before, code point now).
# The code point before takes the four-byte form the code point now had.
MOVED = [
    (b"\xA8\xBC", 0xE7C7, 0x1E3F),  # 2005
    (b"\xA6\xD9", 0xE78D, 0xFE10), (b"\xA6\xDA", 0xE78E, 0xFE12), (b"\xA6\xDB", 0xE78F, 0xFE11),
    (b"\xA6\xDC", 0xE790, 0xFE13), (b"\xA6\xDD", 0xE791, 0xFE14), (b"\xA6\xDE", 0xE792, 0xFE15),
    (b"\xA6\xDF", 0xE793, 0xFE16), (b"\xA6\xEC", 0xE794, 0xFE17), (b"\xA6\xED", 0xE795, 0xFE18),
    (b"\xA6\xF3", 0xE796, 0xFE19), (b"\xFE\x59", 0xE81E, 0x9FB4), (b"\xFE\x61", 0xE826, 0x9FB5),
    (b"\xFE\x66", 0xE82B, 0x9FB6), (b"\xFE\x67", 0xE82C, 0x9FB7), (b"\xFE\x6D", 0xE832, 0x9FB8),
    (b"\xFE\x7E", 0xE843, 0x9FB9), (b"\xFE\x90", 0xE854, 0x9FBA), (b"\xFE\xA0", 0xE864, 0x9FBB),
]


def python_gb18030_now(u: int) -> bytes:
    """Python's gb18030 (the first edition) with the later moves."""
    for cell, before, now in MOVED:
        if u == now:
            return cell
        if u == before:
            return chr(now).encode("gb18030")
    return chr(u).encode("gb18030")


ALL_CODE_POINTS = [u for u in range(1, 0x110000) if not 0xD800 <= u <= 0xDFFF]


def test_the_moves_are_those_python_does_not_have_yet() -> None:
    for cell, before, now in MOVED:
        assert cell.decode("gb18030") == chr(before)
        assert quelmarn.gb18030_to_utf8(cell) == chr(now).encode()
        assert quelmarn.utf8_to_gb18030(chr(before)) == chr(now).encode("gb18030")


def test_every_code_point_as_pythons_codecs_give_it_both_ways() -> None:
    text = "".join(map(chr, ALL_CODE_POINTS))
    expected = b"".join(python_gb18030_now(u) for u in ALL_CODE_POINTS)
    gb = quelmarn.utf8_to_gb18030(text.encode("utf-8"))
    if gb != expected:
        for u in ALL_CODE_POINTS:
            assert quelmarn.utf8_to_gb18030(chr(u)) == python_gb18030_now(u), hex(u)
    assert quelmarn.gb18030_to_utf8(gb) == text.encode("utf-8")


@pytest.mark.parametrize("text,gb", [
    ("\u00b7", b"\xA1\xA4"),
    ("\U00020BB7", b"\x95\x34\xB2\x35"),
    ("达科塔·芬妮", "达科塔·芬妮".encode("gb18030")),
    ("𠮷野家 ok", b"\x95\x34\xB2\x35\xD2\xB0\xBC\xD2 ok"),
], ids=["middle dot", "U+20BB7", "name with middle dot", "mixed"])
def test_named_texts(text: Any, gb: Any) -> None:
    assert quelmarn.utf8_to_gb18030(text) == gb
    assert quelmarn.gb18030_to_utf8(gb) == text.encode("utf-8")
    assert gb.decode("gb18030") == text


def test_the_old_pair_keeps_its_three_byte_middle_dot_which_python_refuses() -> None:
    old = quelmarn.gb2312_to_utf8(b"\xA1\xA4")
    assert old == b"\xE0\x82\xB7"
    with pytest.raises(UnicodeDecodeError):
        old.decode("utf-8")
    assert quelmarn.gb18030_to_utf8(b"\xA1\xA4").decode("utf-8") == "\u00b7"


def test_broken_utf8_is_replaced_as_pythons_decoder_replaces_it() -> None:
    import random
    rng = random.Random(18030)
    pieces = [b"a", b"\x80", b"\xBF", b"\xC0", b"\xC2", b"\xC2\xB7", b"\xE0", b"\xE0\xA0",
              b"\xE0\x80", b"\xED\xA0", b"\xED\x9F\xBF", b"\xE4\xB8\xAD", b"\xF0", b"\xF0\x90",
              b"\xF0\x90\x80", b"\xF0\x9F\x98\x80", b"\xF4\x8F\xBF\xBF", b"\xF4\x90", b"\xF5",
              b"\xFF", b"\xEF\xBF\xBD"]
    for _ in range(3000):
        data = b"".join(rng.choice(pieces) for _ in range(rng.randint(1, 8)))
        expected = data.decode("utf-8", errors="replace")
        gb = quelmarn.utf8_to_gb18030(data, errors="replace")
        assert gb == python_gb18030_text(expected), data
        assert quelmarn.gb18030_to_utf8(gb) == expected.encode("utf-8"), data
        try:
            data.decode("utf-8")
        except UnicodeDecodeError:
            with pytest.raises(quelmarn.QuelmarnError) as refused:
                quelmarn.utf8_to_gb18030(data)
            assert refused.value.name == "QM_TEXT_ERR_INVALID_INPUT"
        else:
            assert quelmarn.utf8_to_gb18030(data) == gb


def python_gb18030_text(text: str) -> bytes:
    return b"".join(python_gb18030_now(ord(c)) for c in text)


def test_invalid_gb18030_raises_or_is_replaced() -> None:
    for data in (b"\x80", b"a\xFF", b"\x81", b"\x81\x30", b"\x84\x31\xA5\x30", b"\xE3\x32\x9A\x36"):
        with pytest.raises(quelmarn.QuelmarnError) as refused:
            quelmarn.gb18030_to_utf8(data)
        assert refused.value.code == -92
        assert "\ufffd".encode() in quelmarn.gb18030_to_utf8(data, errors="replace")
    assert quelmarn.gb18030_to_utf8(b"\x81\x30 0", errors="replace") == "\ufffd0 0".encode()


def test_the_gb18030_pair_takes_bytes_and_refuses_what_a_c_string_cannot_carry() -> None:
    with pytest.raises(TypeError):
        quelmarn.gb18030_to_utf8("text")  # type: ignore[arg-type]
    with pytest.raises(ValueError):
        quelmarn.gb18030_to_utf8(b"a\0b")
    with pytest.raises(ValueError):
        quelmarn.utf8_to_gb18030("a", errors="ignore")
    assert quelmarn.utf8_to_gb18030(bytearray(b"ok")) == b"ok"
    assert quelmarn.gb18030_to_utf8(b"") == b""

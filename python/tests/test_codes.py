"""Codes and texts: an exception carries the code, the library's own text
and the table's English meaning; the table's texts are the library's."""
from typing import Any
import pytest

import quelmarn
from quelmarn import ffi
from quelmarn._codes import CODES

TEXT_FAMILIES = {"tb", "tcp", "ftp"}
ROWS = sorted(k for k, (_, text, _) in CODES.items() if k[0] in TEXT_FAMILIES and text)


@pytest.mark.parametrize("family,code", ROWS, ids=[f"{f}{c}" for f, c in ROWS])
def test_every_text_of_the_table_is_the_library_s(family: Any, code: Any) -> None:
    assert ffi.library_text(family, code) == CODES[(family, code)][1]


@pytest.mark.parametrize("export,arguments,code,family", [
    ("TB_CloseSocket", (12345,), -25, "tb"),
    ("TS_CloseTcpServer", (12345,), -48, "tcp"),
    ("TC_CloseConn", (12345,), -49, "tcp"),
    ("FTP_CDUP", (12345,), -36, "ftp"),
    ("OpenUdpSocket", (None, 5000, 0), -11, "resolve"),
], ids=lambda v: v if isinstance(v, str) else None)
def test_failures_raise_with_code_text_and_meaning(export: Any, arguments: Any, code: Any, family: Any) -> None:
    with pytest.raises(quelmarn.QuelmarnError) as caught:
        ffi.call(export, *arguments)
    error = caught.value
    name, text, meaning = CODES[(family, code)]
    assert (error.export, error.code, error.family) == (export, code, family)
    assert (error.name, error.text, error.meaning) == (name, text, meaning)
    assert meaning and name in str(error) and str(code) in str(error)


def test_a_server_reply_code_without_a_row_still_says_what_it_is() -> None:
    # 120 (service ready in some minutes) has no row of its own.
    assert ("ftp", -120) not in CODES
    family, name, text, meaning = ffi.describe("FTP_GetList", -120)
    assert (family, name, text) == ("ftp", "", "")
    assert meaning == "The server answered 120."


def test_what_counts_as_failure_follows_each_export() -> None:
    assert not ffi.failed("TB_ReadShortMsg", 0)      # nothing arrived
    assert ffi.failed("TB_ReadShortMsg", 121)        # checksum failed
    assert ffi.failed("TB_SendShortMsg", 79)         # busy
    assert not ffi.failed("TC_StartDect", 0)         # table position 0
    assert ffi.failed("FTP_ChangeDir", 0)            # a reply without a number
    assert not ffi.failed("GetLocalIP", 0) and ffi.failed("GetLocalIP", -2)
    assert not ffi.failed("TB_OpenSocket", 7)


def test_describe_reads_the_table() -> None:
    assert quelmarn.describe("tb", 78)[0] == "QM_TB_STATE_SUCCEEDED"
    assert quelmarn.describe("tb", 12345) == ("", "", "")

"""The library itself: finding it, and every export declared once.

Each export is a module attribute of its own name (``ffi.TB_OpenSocket``),
typed through ctypes and returning what the C function returns. ``check``
turns a result that is a failure for that export into a QuelmarnError that
carries the code, its Chinese text and its English meaning; the classes of
the other modules call through it.

The library is found, in this order, at:

1. the file named by the environment variable QUELMARN_LIBRARY;
2. the prefix this package is installed in (``<prefix>/lib``, its multiarch
   folder and ``lib64``; ``<prefix>/bin`` for the DLL; for Debian's
   ``<prefix>/local`` also ``<prefix>``) and sys.prefix;
3. what ctypes.util.find_library("quelmarn") finds (ldconfig's cache,
   LD_LIBRARY_PATH; the PATH on Windows);
4. the build tree this package lies in, when it is run from a checkout
   (build/linux, build/linux-release; build/win32... for the DLL).

On Windows the DLL is 32-bit: it loads into a 32-bit Python. Its exports
are __stdcall (WinDLL), GB2312ToUTF_8 is __cdecl (CDLL), and GetLocalIP is
taken under its exported name "?GetLocalIP@@YGHPAD@Z".
"""
import ctypes
import ctypes.util
import os
import sys
import sysconfig
from ctypes import POINTER, c_bool, c_char, c_char_p, c_int, c_short, c_void_p
from pathlib import Path

from ._codes import CODES, FAMILIES
from .errors import QuelmarnError

ENVIRONMENT_VARIABLE = "QUELMARN_LIBRARY"
WINDOWS = sys.platform == "win32"
LIBRARY_NAME = "quelmarn.dll" if WINDOWS else "libquelmarn.so.1"
GETLOCALIP_EXPORT_NAME = "?GetLocalIP@@YGHPAD@Z"

# Argument and result kinds: i int, s const char * (bytes in), b char *
# (a buffer the library writes), i* int *, h* short *; results also
# ? one-byte truth value, p char * owned by the library, v nothing.
_TYPES = {
    "i": c_int, "s": c_char_p, "b": POINTER(c_char), "i*": POINTER(c_int),
    "h*": POINTER(c_short), "?": c_bool, "p": c_void_p, "v": None,
}

# Which results of an export are failures.
NEGATIVE = "negative"          # any result below 0
NOT_ONE = "not one"            # anything but 1
ZERO_OR_ONE = "not 0 or 1"     # 0 is "nothing yet", 1 success
POSITIVE = "not positive"      # a handle: above 0
NOT_ZERO = "not zero"          # 0 is success
NEVER = None                   # no failure codes (texts, bools, pointers)

# (ordinal, name, result, arguments, failures), in the order of the module
# definition. Every argument is 32 bits wide.
EXPORTS = (
    (1, "CloseComm", "i", ("i",), NEGATIVE),
    (2, "CloseLpt", "i", ("i",), NEGATIVE),
    (3, "CloseTcpSocket", "i", ("i",), NEGATIVE),
    (4, "CloseUdpSocket", "i", ("i",), NEGATIVE),
    (5, "ConnectToServer", "i", ("s", "i", "i"), NEGATIVE),
    (6, "Decrypt", "?", ("s", "b", "s"), NEVER),
    (7, "Encrypt", "?", ("s", "b", "s"), NEVER),
    (8, "ErrBeep", "i", ("i", "i"), NEVER),
    (9, "FTP_CDUP", "i", ("i",), NOT_ONE),
    (10, "FTP_ChangeDir", "i", ("i", "s"), NOT_ONE),
    (11, "FTP_ChangeFileFolder", "i", ("i", "s", "s"), NOT_ONE),
    (12, "FTP_ChangeName", "i", ("i", "s", "s"), NOT_ONE),
    (13, "FTP_CloseConnect", "i", ("i",), NOT_ONE),
    (14, "FTP_ConnectToServer", "i", ("s", "s", "s"), POSITIVE),
    (15, "FTP_CreateFileFolder", "i", ("i", "s"), NOT_ONE),
    (16, "FTP_DelFile", "i", ("i", "s"), NOT_ONE),
    (17, "FTP_DelFileFolder", "i", ("i", "s"), NOT_ONE),
    (18, "FTP_DownLoad", "i", ("i", "i", "s", "s"), NOT_ONE),
    (19, "FTP_GetCurrentDir", "i", ("i", "b"), NOT_ONE),
    (20, "FTP_GetErrMsg", "i", ("i", "b"), NEVER),
    (21, "FTP_GetList", "i", ("i", "b"), NEGATIVE),
    (22, "FTP_Halt", "i", ("i",), NOT_ONE),
    (23, "FTP_QueryStatus", "i", ("i", "i*", "i*", "i*"), NOT_ONE),
    (24, "FTP_UpLoad", "i", ("i", "s", "s"), NOT_ONE),
    (25, "GB2312ToUTF_8", "i", ("b", "s"), NEVER),
    (26, "GetCPUID", "i", ("b",), NEVER),
    (27, "GetLocalIP", "i", ("b",), NOT_ZERO),
    (28, "GetLocalIPAddress", "i", ("b",), NEGATIVE),
    (29, "GetLocalMac", "i", ("b",), NEGATIVE),
    (30, "GetLocalSerialID", "i", ("i", "b"), NOT_ONE),
    (31, "OpenComm", "i", ("s", "i"), NEGATIVE),
    (32, "OpenLpt", "i", ("s",), NEGATIVE),
    (33, "OpenUdpSocket", "i", ("s", "i", "i"), NEGATIVE),
    (34, "Ping", "?", ("s",), NEVER),
    (35, "ReadComm", "i", ("i", "b"), NEGATIVE),
    (36, "ReadLpt", "i", ("i", "b"), NEGATIVE),
    (37, "ReadTcpClient", "i", ("i", "b"), NEGATIVE),
    (38, "ReadUdpSocket", "i", ("i", "b", "h*", "b"), NEGATIVE),
    (39, "TB_CloseSocket", "i", ("i",), NEGATIVE),
    (40, "TB_GetErrMsg", "i", ("i", "b"), NEVER),
    (41, "TB_Halt", "i", ("i",), NEGATIVE),
    (42, "TB_OpenSocket", "i", ("s", "i", "i", "i", "i", "i", "s"), NEGATIVE),
    (43, "TB_QueryStatus", "i", ("i", "b", "h*", "i*", "i*", "i*"), NEGATIVE),
    (44, "TB_ReadShortMsg", "i", ("i", "b", "h*", "b", "h*", "i"), ZERO_OR_ONE),
    (45, "TB_SendShortMsg", "i", ("i", "s", "i", "s", "i"), NOT_ONE),
    (46, "TB_StartRev", "i", ("i", "s"), NOT_ONE),
    (47, "TB_StartSend", "i", ("i", "s", "i", "s"), NOT_ONE),
    (48, "TCP_GetErrMsg", "i", ("i", "b"), NEVER),
    (49, "TC_CloseConn", "i", ("i",), NEGATIVE),
    (50, "TC_ConnToServer", "i", ("s", "i", "i"), NEGATIVE),
    (51, "TC_ReadMsg", "i", ("i", "b", "i"), NEGATIVE),
    (52, "TC_SendMsg", "i", ("i", "s", "i"), NEGATIVE),
    (53, "TC_StartDect", "i", ("i",), NEGATIVE),
    (54, "TS_AcceptConn", "i", ("i", "i*", "b", "h*"), NEGATIVE),
    (55, "TS_CloseTcpConn", "i", ("i", "i"), NEGATIVE),
    (56, "TS_CloseTcpServer", "i", ("i",), NEGATIVE),
    (57, "TS_GetConnSessions", "i", ("i", "b"), NEGATIVE),
    (58, "TS_OpenTcpServer", "i", ("s", "i", "i", "i"), NEGATIVE),
    (59, "TS_ReadMsg", "i", ("i", "i", "b", "i"), NEGATIVE),
    (60, "TS_SendMsg", "i", ("i", "i", "s", "i"), NEGATIVE),
    (61, "TS_StartAccept", "i", ("i",), NEGATIVE),
    (62, "TimeDelay", "v", ("i",), NEVER),
    (63, "UTF_8ToGB2312", "i", ("b", "s"), NEVER),
    (64, "WriteComm", "i", ("i", "s", "i"), NEGATIVE),
    (65, "WriteLpt", "i", ("i", "s", "i"), NEGATIVE),
    (66, "WriteTcpClient", "i", ("i", "s", "i"), NEGATIVE),
    (67, "WriteUdpSocket", "i", ("i", "s", "i", "s", "i"), NEGATIVE),
    (68, "tdypt_1106", "p", ("s", "s"), NEVER),
    (69, "tenpt_1106", "p", ("s", "s"), NEVER),
    (70, "tjm2_1106", "p", ("s", "s"), NEVER),
    (79, "GB18030ToUTF_8", "i", ("b", "i", "s", "i"), NEGATIVE),
    (80, "UTF_8ToGB18030", "i", ("b", "i", "s", "i"), NEGATIVE),
    (84, "ListComm", "i", ("b", "i"), NEGATIVE),
    (85, "OpenCommEx", "i", ("s", "i", "i", "i", "i", "i", "i", "i"), NEGATIVE),
    (86, "ReadCommEx", "i", ("i", "b", "i", "i"), NEGATIVE),
)
CDECL = frozenset({"GB2312ToUTF_8"})

# The export that writes the texts of each family's codes.
_TEXT_EXPORTS = {"tb": "TB_GetErrMsg", "tcp": "TCP_GetErrMsg", "ftp": "FTP_GetErrMsg"}
_TEXT_ROOM = {"tb": 33, "tcp": 20, "ftp": 51}


def _package_prefixes():
    """Install prefixes this package may lie in: <prefix>/lib/pythonX.Y/
    site-packages/quelmarn or <prefix>/lib/python3/dist-packages/quelmarn."""
    here = Path(__file__).resolve().parent
    prefixes = []
    if len(here.parents) > 3:
        prefixes.append(here.parents[3])
        # Debian's pip puts a prefix's packages below <prefix>/local.
        if here.parents[3].name == "local":
            prefixes.append(here.parents[4])
    prefixes.append(Path(sys.prefix))
    return prefixes


def candidates():
    """The places the library is looked for, in order (see the module's
    documentation). QUELMARN_LIBRARY, when set, is the only one."""
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    if named:
        return [named]
    found = []
    multiarch = sysconfig.get_config_var("MULTIARCH")
    for prefix in _package_prefixes():
        if WINDOWS:
            found.append(prefix / "bin" / LIBRARY_NAME)
        else:
            for libdir in (["lib/" + multiarch] if multiarch else []) + ["lib", "lib64"]:
                found.append(prefix / libdir / LIBRARY_NAME)
    system = ctypes.util.find_library("quelmarn")
    if system:
        found.append(system)
    checkout = Path(__file__).resolve().parents[2]
    if (checkout / "CMakeLists.txt").is_file():
        if WINDOWS:
            for tree in ("win32/bin", "win32-release/src", "win32-release/bin"):
                found.append(checkout / "build" / tree / LIBRARY_NAME)
        else:
            for tree in ("linux", "linux-release"):
                found.append(checkout / "build" / tree / "src" / LIBRARY_NAME)
    return [str(c) for c in found]


def _load():
    named = os.environ.get(ENVIRONMENT_VARIABLE)
    tried = []
    for path in candidates():
        # Paths are tried only where they exist; a bare soname from
        # find_library is left to the loader.
        if os.sep in path and not os.path.exists(path) and not named:
            tried.append(path)
            continue
        try:
            if WINDOWS:
                return path, ctypes.WinDLL(path), ctypes.CDLL(path)
            library = ctypes.CDLL(path)
            return path, library, library
        except OSError as error:
            tried.append(f"{path} ({error})")
    raise OSError("the quelmarn library was not found; set QUELMARN_LIBRARY to its path. "
                  "Tried: " + "; ".join(tried))


library_path, _stdcall, _cdecl = _load()


def _bind(ordinal, name, result, arguments):
    library = _cdecl if name in CDECL else _stdcall
    symbol = GETLOCALIP_EXPORT_NAME if (WINDOWS and name == "GetLocalIP") else name
    function = library[symbol]
    function.restype = _TYPES[result]
    function.argtypes = [_TYPES[a] for a in arguments]
    return function


for _ordinal, _name, _result, _arguments, _failures in EXPORTS:
    globals()[_name] = _bind(_ordinal, _name, _result, _arguments)
_FAILURES = {name: failures for _, name, _, _, failures in EXPORTS}


def families_of(export):
    """The code families whose codes an export may return, most specific
    first."""
    found = [f for f, (_, exports, _) in FAMILIES.items() if export in exports]
    # A family of one export (udp_open) says more than a shared one (resolve).
    return sorted(found, key=lambda f: len(FAMILIES[f][1]))


def library_text(family, code):
    """The library's own text of a code, decoded from GB2312, or ''."""
    export = _TEXT_EXPORTS.get(family)
    if export is None:
        return ""
    buffer = ctypes.create_string_buffer(_TEXT_ROOM[family] + 64)
    globals()[export](code, buffer)
    return buffer.value.decode("gbk", errors="replace")


def describe(export, code):
    """(family, constant name, Chinese text, English meaning) of a result of
    an export; names and meanings are empty for codes the table lacks."""
    families = families_of(export)
    for family in families:
        if (family, code) in CODES:
            name, text, meaning = CODES[(family, code)]
            return family, name, text, meaning
    with_texts = [f for f in families if f in _TEXT_EXPORTS]
    family = (with_texts or families or [""])[0]
    text = library_text(family, code)
    if text == str(code):
        text = ""  # the library writes codes without a text as numbers
    meaning = ""
    if family == "ftp" and -999 <= code <= -100:
        meaning = f"The server answered {-code}."
    return family, "", text, meaning


def failed(export, result):
    """Whether a result of an export is one of its failures."""
    rule = _FAILURES[export]
    if rule == NEGATIVE:
        return result < 0
    if rule == NOT_ONE:
        return result != 1
    if rule == ZERO_OR_ONE:
        return result not in (0, 1)
    if rule == POSITIVE:
        return result <= 0
    if rule == NOT_ZERO:
        return result != 0
    return False


def error(export, code):
    """The QuelmarnError of a failure code of an export."""
    family, name, text, meaning = describe(export, code)
    return QuelmarnError(export, code, family, name, text, meaning)


def check(export, result):
    """Returns the result of an export, or raises its QuelmarnError."""
    if failed(export, result):
        raise error(export, result)
    return result


def call(export, *arguments):
    """Calls an export and checks its result."""
    return check(export, globals()[export](*arguments))

"""Reads COFF import libraries (.lib) as a linker sees them: the archive's
symbol index, its short import members and the weak aliases of its
object members."""
import struct
from dataclasses import dataclass, field

IMPORT_TYPES = {0: "code", 1: "data", 2: "const"}
NAME_TYPES = {0: "ordinal", 1: "name", 2: "noprefix", 3: "undecorate"}


@dataclass
class Import:
    symbol: str
    dll: str
    kind: str
    name_type: str
    hint: int

    def import_name(self) -> str:
        """The name the loader looks up in the DLL, derived from the symbol."""
        name = self.symbol
        if self.name_type == "name":
            return name
        if name[:1] in ("_", "@", "?"):
            name = name[1:]
        if self.name_type == "undecorate":
            name = name.split("@", 1)[0]
        return name


@dataclass
class Library:
    index: set = field(default_factory=set)        # symbols of the archive map
    imports: list = field(default_factory=list)    # short import members
    aliases: dict = field(default_factory=dict)    # weak symbol -> target
    unsafe_objects: int = 0                        # i386 objects without SafeSEH
    machines: set = field(default_factory=set)


def _members(data: bytes):
    if data[:8] != b"!<arch>\n":
        raise ValueError("not an archive")
    offset = 8
    while offset + 60 <= len(data):
        header = data[offset:offset + 60]
        name = header[:16].decode("ascii").rstrip()
        size = int(header[48:58])
        yield name, data[offset + 60:offset + 60 + size]
        offset += 60 + size + (size & 1)


def _first_linker_member(body: bytes) -> set:
    count, = struct.unpack_from(">I", body, 0)
    names = body[4 + 4 * count:].split(b"\0")[:count]
    return {n.decode("latin-1") for n in names}


def _object(body: bytes, lib: Library) -> None:
    machine, sections, _, symbols_at, symbol_count = struct.unpack_from("<HHIII", body, 0)
    lib.machines.add(machine)
    strings = symbols_at + 18 * symbol_count

    def name_of(entry: bytes) -> str:
        if entry[:4] == b"\0\0\0\0":
            at = strings + struct.unpack_from("<I", entry, 4)[0]
            return body[at:body.index(b"\0", at)].decode("latin-1")
        return entry[:8].rstrip(b"\0").decode("latin-1")

    names = []
    pending = []
    feat = None
    i = 0
    while i < symbol_count:
        entry = body[symbols_at + 18 * i:symbols_at + 18 * i + 18]
        name = name_of(entry)
        value, section, _, storage, aux = struct.unpack_from("<IhHBB", entry, 8)
        names.append(name)
        if name == "@feat.00":
            feat = value
        if storage == 105 and aux:  # IMAGE_SYM_CLASS_WEAK_EXTERNAL
            aux_entry = body[symbols_at + 18 * (i + 1):symbols_at + 18 * (i + 2)]
            target, = struct.unpack_from("<I", aux_entry, 0)
            pending.append((name, target))
        names.extend([None] * aux)
        i += 1 + aux
    for weak, target in pending:
        lib.aliases[weak] = names[target]
    if machine == 0x14C and feat is not None and not feat & 1:
        lib.unsafe_objects += 1


def read_library(path) -> Library:
    lib = Library()
    data = open(path, "rb").read()
    seen_map = False
    for name, body in _members(data):
        if name == "/" and not seen_map:
            lib.index = _first_linker_member(body)
            seen_map = True
            continue
        if name in ("/", "//"):
            continue
        sig1, sig2 = struct.unpack_from("<HH", body, 0)
        if sig1 == 0 and sig2 == 0xFFFF:
            _, machine, _, _, hint, flags = struct.unpack_from("<HHIIHH", body, 4)
            lib.machines.add(machine)
            symbol, dll = body[20:].split(b"\0")[:2]
            lib.imports.append(Import(symbol.decode("latin-1"), dll.decode("latin-1"),
                                      IMPORT_TYPES.get(flags & 3, "?"),
                                      NAME_TYPES.get((flags >> 2) & 7, "?"), hint))
        else:
            _object(body, lib)
    return lib

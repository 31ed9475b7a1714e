#!/usr/bin/env python3
"""Checks the table of exports (api/exports.tsv) against what the library
and its hosts really use, and the Delphi and VB6 declarations against it:

  src/frame/quelmarn.def     every export with its ordinal (and the one
                             decorated name)
  include/quelmarn.h         every prototype: result, calling convention,
                             parameter types and names
  tests/support/api.h        the export list the test suites bind
  docs/delphi/quelmarn.pas   names, ordinals, bound names, parameter counts,
                             calling conventions, procedure or function
  docs/vb6/quelmarn.bas      the same for the Declare statements
  docs/vba7/quelmarn.bas     the same for VBA7's Declare PtrSafe, whose
                             pointer results are LongPtr and whose 64-bit
                             branch binds every plain name

Each file is read on its own terms (no code is shared with the generator),
so a generator fault shows here too.

Usage: check_bindings.py SOURCE_DIR
"""

import csv
import re
import sys


def fail(problems):
    for p in problems:
        print("check_bindings: " + p, file=sys.stderr)
    return 1 if problems else 0


def read_table(root):
    with open(f"{root}/api/exports.tsv", encoding="utf-8", newline="") as f:
        rows = list(csv.DictReader(f, delimiter="\t", quoting=csv.QUOTE_NONE))
    for r in rows:
        r["ordinal"] = int(r["ordinal"])
        r["types"] = [re.sub(r"\s*\w+$", "", p.strip()).replace(" *", "*").replace("* ", "*")
                      for p in r["parameters"].split(",")]
        r["names"] = [re.search(r"(\w+)$", p.strip()).group(1) for p in r["parameters"].split(",")]
    return {r["name"]: r for r in rows}


def read_def(root):
    text = open(f"{root}/src/frame/quelmarn.def", encoding="utf-8").read()
    body = text.split("EXPORTS", 1)[1]
    out = {}
    for line in body.splitlines():
        line = line.split(";", 1)[0].strip()
        if not line:
            continue
        m = re.match(r"^(\S+)(?:\s*=\s*(\S+))?\s+@(\d+)$", line)
        if not m:
            raise ValueError("quelmarn.def: cannot read '%s'" % line)
        exported, internal, ordinal = m.groups()
        out[internal or exported] = (exported, int(ordinal))
    return out


def normal_type(t):
    return re.sub(r"\s+", " ", t).replace(" *", "*").replace("* ", "*").strip()


def read_header(root):
    text = open(f"{root}/include/quelmarn.h", encoding="utf-8").read()
    text = re.sub(r"/\*.*?\*/", " ", text, flags=re.S)
    out = {}
    for m in re.finditer(r"^QM_API\s+([^;(]*?)\s*\b(QM_CALL|QM_CDECL)\s+(\w+)\s*\(([^)]*)\)\s*;",
                         text, re.M):
        result, cc, name, params = m.groups()
        plist = [p.strip() for p in params.split(",")]
        types = [normal_type(re.sub(r"\w+$", "", p)) for p in plist]
        names = [re.search(r"(\w+)$", p).group(1) for p in plist]
        out[name] = {"result": normal_type(result), "convention": "cdecl" if cc == "QM_CDECL"
                     else "stdcall", "types": types, "names": names}
    return out


def read_test_list(root):
    text = open(f"{root}/tests/support/api.h", encoding="utf-8").read()
    text = re.sub(r"\\\s*\n", " ", text)  # the macro's continued lines
    out = {}
    for m in re.finditer(r"X\((\d+),\s*(\"[^\"]*\"|QM_TEST_GETLOCALIP_NAME),\s*([^,]+?),\s*"
                         r"(QM_CALL|QM_CDECL),\s*(\w+),\s*\(([^)]*)\)\)", text):
        ordinal, _, result, cc, name, params = m.groups()
        types = [normal_type(p) for p in params.split(",")]
        out[name] = {"ordinal": int(ordinal), "result": normal_type(result),
                     "convention": "cdecl" if cc == "QM_CDECL" else "stdcall", "types": types}
    return out


def read_pascal(root):
    text = open(f"{root}/docs/delphi/quelmarn.pas", encoding="ascii", newline="").read()
    if "\r\n" not in text or re.search(r"(?<!\r)\n", text):
        raise ValueError("quelmarn.pas: lines must end in CR LF")
    out = {}
    pattern = (r"\{ ordinal (\d+) \}\r\n(procedure|function) (\w+)\(([^)]*)\)(?:: (\w+))?;\r\n"
               r"  (cdecl|\{\$IFDEF MSWINDOWS\}stdcall\{\$ELSE\}cdecl\{\$ENDIF\}); "
               r"external QuelmarnLib name (.*?);\r\n")
    for m in re.finditer(pattern, text):
        ordinal, kind, name, params, result, cc, bound = m.groups()
        names = re.findall(r"'([^']*)'", bound)
        out[name] = {"ordinal": int(ordinal), "kind": kind, "count": len(params.split(";")),
                     "params": [p.strip() for p in params.split(";")], "result": result,
                     "convention": "cdecl" if cc == "cdecl" else "stdcall",
                     "windows_name": names[0], "other_name": names[-1]}
    return out


def read_vb6(root, module="vb6", ptrsafe=""):
    text = open(f"{root}/docs/{module}/quelmarn.bas", encoding="ascii", newline="").read()
    if "\r\n" not in text or re.search(r"(?<!\r)\n", text):
        raise ValueError(f"{module}/quelmarn.bas: lines must end in CR LF (VB reads no other)")
    out = {}
    # A declaration inside "#If Win64 Then" is the x64 DLL's; the one after
    # "#Else" the 32-bit DLL's, which is compared with the table.
    win64 = {}
    for m in re.finditer(r"(#If Win64 Then\r\n)?' ordinal (\d+)\r\nPublic Declare " + ptrsafe +
                         r"(Function|Sub) (\w+) Lib \"quelmarn.dll\""
                         r"(?: Alias \"([^\"]+)\")? \(([^)]*)\)(?: As (\w+))?\r\n", text):
        branch, ordinal, kind, name, alias, params, result = m.groups()
        entry = {"ordinal": int(ordinal), "kind": kind, "alias": alias or name,
                 "params": [p.strip() for p in params.split(",")], "result": result}
        if branch:
            win64[name] = entry
        else:
            out[name] = entry
    if ptrsafe:
        for name, entry in win64.items():
            if entry["alias"] != name or out.get(name, {}).get("params") != entry["params"]:
                raise ValueError(f"{module}/quelmarn.bas: the x64 declaration of {name} differs")
    elif win64:
        raise ValueError(f"{module}/quelmarn.bas: VB6 has no Win64 branch")
    cdecl = {}
    for m in re.finditer(r"' ordinal (\d+): (\w+) is __cdecl; see (\w+) \((\d+) parameters\)", text):
        cdecl[m.group(2)] = (int(m.group(1)), m.group(3), int(m.group(4)))
        if f"Public Function {m.group(3)}(" not in text:
            raise ValueError(f"quelmarn.bas: {m.group(3)} is named but not defined")
    return out, cdecl


PASCAL_TYPES = {"int": "Integer", "const char*": "PAnsiChar", "char*": "PAnsiChar",
                "short*": "SmallInt", "int*": "Integer"}
PASCAL_RESULTS = {"int": "Integer", "QM_BOOL": "Boolean", "char*": "PAnsiChar", "void": None}
VB_TYPES = {"int": ("ByVal", "Long"), "short*": ("ByRef", "Integer"), "int*": ("ByRef", "Long")}
VB_RESULTS = {"int": "Long", "QM_BOOL": "Byte", "char*": "Long", "void": None}


def main():
    root = sys.argv[1] if len(sys.argv) > 1 else "."
    problems = []
    try:
        table = read_table(root)
        exports = read_def(root)
        header = read_header(root)
        listed = read_test_list(root)
        pascal = read_pascal(root)
        vb6, vb6_cdecl = read_vb6(root)
        vba7, vba7_cdecl = read_vb6(root, "vba7", "PtrSafe ")
    except (OSError, ValueError, AttributeError) as e:
        return fail([str(e)])

    # The original library's 70 exports hold ordinals 1 to 70; later ones
    # come above.
    original = sorted(r["ordinal"] for r in table.values() if r["ordinal"] <= 70)
    if original != list(range(1, 71)):
        problems.append("exports.tsv does not list the ordinals 1 to 70 once each")
    for source, names in (("quelmarn.def", exports), ("quelmarn.h", header),
                          ("tests/support/api.h", listed), ("quelmarn.pas", pascal)):
        for name in sorted(set(names) - set(table)):
            problems.append(f"{source} has {name}, which exports.tsv does not")
    for name in sorted(set(vb6) | set(vb6_cdecl)):
        if name not in table:
            problems.append(f"quelmarn.bas has {name}, which exports.tsv does not")

    for name, row in sorted(table.items(), key=lambda kv: kv[1]["ordinal"]):
        where = f"{name} (ordinal {row['ordinal']})"
        count = len(row["types"])
        # The module definition.
        if name not in exports:
            problems.append(f"{where}: not in quelmarn.def")
        elif exports[name] != (row["export"], row["ordinal"]):
            problems.append(f"{where}: quelmarn.def exports {exports[name]}")
        # The header.
        h = header.get(name)
        if h is None:
            problems.append(f"{where}: no prototype in quelmarn.h")
        else:
            if h["result"] != normal_type(row["result"]):
                problems.append(f"{where}: the header returns {h['result']}")
            if h["convention"] != row["convention"]:
                problems.append(f"{where}: the header declares {h['convention']}")
            if h["types"] != row["types"] or h["names"] != row["names"]:
                problems.append(f"{where}: the header's parameters are {h['types']} {h['names']}")
        # The test suites' list.
        t = listed.get(name)
        if t is None:
            problems.append(f"{where}: not in tests/support/api.h")
        elif (t["ordinal"], t["result"], t["convention"], t["types"]) != (
                row["ordinal"], normal_type(row["result"]), row["convention"], row["types"]):
            problems.append(f"{where}: tests/support/api.h has {t}")
        # Delphi / Free Pascal.
        p = pascal.get(name)
        if p is None:
            problems.append(f"{where}: not declared in quelmarn.pas")
        else:
            if p["ordinal"] != row["ordinal"]:
                problems.append(f"{where}: quelmarn.pas says ordinal {p['ordinal']}")
            if p["count"] != count:
                problems.append(f"{where}: quelmarn.pas has {p['count']} parameters, not {count}")
            if p["convention"] != row["convention"]:
                problems.append(f"{where}: quelmarn.pas declares {p['convention']}")
            if (p["windows_name"], p["other_name"]) != (row["export"], name):
                problems.append(f"{where}: quelmarn.pas binds {p['windows_name']} / {p['other_name']}")
            wanted = PASCAL_RESULTS[normal_type(row["result"])]
            if (p["kind"] == "procedure") != (wanted is None) or p["result"] != wanted:
                problems.append(f"{where}: quelmarn.pas returns {p['result']}")
            for ctype, decl in zip(row["types"], p["params"]):
                by_ref = ctype in ("short*", "int*")
                if decl.startswith("var ") != by_ref or not decl.endswith(": " + PASCAL_TYPES[ctype]):
                    problems.append(f"{where}: quelmarn.pas declares '{decl}' for {ctype}")
        # VB6, and VBA7 (whose pointers are LongPtr).
        for module, declared, cdecl, results in (
                ("vb6", vb6, vb6_cdecl, VB_RESULTS),
                ("vba7", vba7, vba7_cdecl, dict(VB_RESULTS, **{"char*": "LongPtr"}))):
            problems += check_vb(module, where, row, count, declared, cdecl, results)
    return fail(problems)


def check_vb(module, where, row, count, declared, cdecl, results):
    problems = []
    name = row["name"]
    bas = f"{module}/quelmarn.bas"
    if row["convention"] == "cdecl":
        c = cdecl.get(name)
        if c is None or c[0] != row["ordinal"] or c[2] != count:
            problems.append(f"{where}: {bas} does not route this cdecl export")
        return problems
    v = declared.get(name)
    if v is None:
        return [f"{where}: not declared in {bas}"]
    if v["ordinal"] != row["ordinal"]:
        problems.append(f"{where}: {bas} says ordinal {v['ordinal']}")
    if v["alias"] != row["export"]:
        problems.append(f"{where}: {bas} binds {v['alias']}")
    if len(v["params"]) != count:
        problems.append(f"{where}: {bas} has {len(v['params'])} parameters, not {count}")
    wanted = results[normal_type(row["result"])]
    if (v["kind"] == "Sub") != (wanted is None) or v["result"] != wanted:
        problems.append(f"{where}: {bas} returns {v['result']}")
    byte_buffers = set(row["byte_buffers"].split())
    for ctype, pname, decl in zip(row["types"], row["names"], v["params"]):
        if ctype in VB_TYPES:
            how, vtype = VB_TYPES[ctype]
        elif pname in byte_buffers:
            how, vtype = "ByRef", "Byte"
        else:
            how, vtype = "ByVal", "String"
        if not (decl.startswith(how + " ") and decl.endswith(" As " + vtype)):
            problems.append(f"{where}: {bas} declares '{decl}' for {ctype} {pname}")
    return problems


if __name__ == "__main__":
    sys.exit(main())

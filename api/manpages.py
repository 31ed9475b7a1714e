#!/usr/bin/env python3
"""Writes the reference pages from what they describe, so that they cannot
drift from it:

  manpages.py header OUT [--html DIR]
      section 3 from include/quelmarn.h: quelmarn(3) (the header's
      conventions, threads and platforms, and the functions by family) and
      one page per function, its block and declaration as the header has
      them (OUT/man3/NAME.3)
  manpages.py qm QM OUT [--html DIR]
      qm(1) from the help of the program QM and of each of its commands
      (OUT/man1/qm.1)

--gzip writes NAME.SECTION.gz as Debian installs pages. --html also
writes each page as HTML (DIR/NAME.SECTION.html) and an index
of every page written there so far (DIR/index.html).

Standard library only.
"""

import argparse
import datetime
import gzip
import html
import os
import re
import subprocess
import sys

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
HEADER = os.path.join(ROOT, "include", "quelmarn.h")
SOURCE = "quelmarn"


def version():
    with open(os.path.join(ROOT, "CMakeLists.txt"), encoding="utf-8") as f:
        return re.search(r"project\(quelmarn VERSION (\S+)", f.read()).group(1)


def page_date():
    epoch = os.environ.get("SOURCE_DATE_EPOCH")
    when = (datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch
            else datetime.datetime.now(datetime.timezone.utc))
    return when.strftime("%Y-%m-%d")


# ---- the model: a page is a name, a section, a one-line summary and a list
# of (heading, blocks); a block is ("text", words), ("pre", lines) or
# ("refs", [(name, section)]).

class Page:
    def __init__(self, name, section, summary):
        self.name, self.section, self.summary = name, section, summary
        self.parts = []

    def add(self, heading, blocks):
        self.parts.append((heading, [b for b in blocks if b[1]]))


def blocks_of(lines):
    """Comment lines as blocks: lines at the margin are filled text, lines
    indented two or more are kept as they are (argument lists, examples)."""
    blocks = []
    for line in lines:
        if not line.strip():
            blocks.append(("text", ""))
            continue
        indented = line.startswith("  ")
        kind = "pre" if indented else "text"
        if blocks and blocks[-1][0] == kind and blocks[-1][1]:
            if kind == "text":
                blocks[-1] = ("text", blocks[-1][1] + " " + line.strip())
            else:
                blocks[-1][1].append(line)
        else:
            blocks.append((kind, line.strip() if kind == "text" else [line]))
    out = []
    for kind, body in blocks:
        if kind == "pre":
            margin = min(len(l) - len(l.lstrip()) for l in body if l.strip())
            body = [l[margin:] for l in body]
        out.append((kind, body))
    return out


def comment_lines(comment):
    """The text of a /* ... */ comment, without its frame."""
    body = comment[2:-2]
    lines = []
    for line in body.split("\n"):
        line = line.rstrip()
        if line.startswith(" * "):
            line = line[3:]
        elif line.strip() == "*":
            line = ""
        elif line.startswith(" "):
            line = line[1:]
        lines.append(line)
    while lines and not lines[0].strip():
        lines.pop(0)
    while lines and not lines[-1].strip():
        lines.pop()
    return lines


# ---- the header

def read_header():
    with open(HEADER, encoding="ascii") as f:
        text = f.read()
    intro = re.match(r"/\*(.*?)\*/", text, re.S).group(0)
    functions_at = text.index("/* ==== 5. Functions ==== */")
    pieces = re.split(r"(/\*.*?\*/)", text[functions_at:], flags=re.S)
    families = []  # (title, intro lines, [(name, block lines, declaration)])
    for i in range(1, len(pieces), 2):
        comment, code = pieces[i], pieces[i + 1]
        lines = comment_lines(comment)
        if comment.startswith("/* ----"):
            title = re.sub(r"\s*-+\s*$", "", lines[0].lstrip("- ").strip())
            families.append((title, lines[1:], []))
            continue
        for m in re.finditer(r"(QM_API\b[^;]*?\b(\w+)\s*\([^;]*\)\s*;)", code, re.S):
            declaration, name = m.group(1), m.group(2)
            declaration = re.sub(r"\s+", " ", declaration).replace("( ", "(")
            # The export and calling-convention macros say nothing to a reader
            # of the page (the header's conventions do).
            declaration = re.sub(r"\b(QM_API|QM_CALL) ", "", declaration)
            if not families:
                sys.exit(f"{HEADER}: {name} comes before any family heading")
            families[-1][2].append((name, lines, declaration))
    return comment_lines(intro), families


def summary_of(name, lines):
    first = " ".join(lines).split(":", 1)
    if len(first) < 2 or not first[0].startswith(name):
        return "a function of the quelmarn library"
    rest = first[1].strip()
    sentence = re.split(r"(?<=[a-z0-9)\"'])\.(?:\s|$)", rest, maxsplit=1)[0]
    sentence = sentence.rstrip(".")
    return sentence if len(sentence) <= 100 else sentence[:97].rsplit(" ", 1)[0] + " ..."


def header_pages():
    intro, families = read_header()
    pages = []
    overview = Page("quelmarn", "3", "communication and utility functions for host applications")
    overview.add("SYNOPSIS", [("pre", ["#include <quelmarn.h>", "",
                                       "cc host.c $(pkg-config --cflags --libs quelmarn)"])])
    overview.add("DESCRIPTION", blocks_of(intro))
    for title, family_intro, functions in families:
        refs = [(name, "3") for name, _, _ in functions]
        overview.add(title.upper(), blocks_of(family_intro) + [("refs", refs)])
    overview.add("SEE ALSO", [("refs", [("qm", "1")])])
    pages.append(overview)
    for title, family_intro, functions in families:
        for name, lines, declaration in functions:
            page = Page(name, "3", summary_of(name, lines))
            page.add("SYNOPSIS", [("pre", ["#include <quelmarn.h>", ""] + wrap_declaration(declaration))])
            description = list(lines)
            if description and description[0].startswith(name):
                description[0] = description[0].split(":", 1)[-1].lstrip()
                description[0] = description[0][:1].upper() + description[0][1:]
            page.add("DESCRIPTION", blocks_of(description))
            page.add("FAMILY: " + title.upper(), blocks_of(family_intro))
            others = [(n, "3") for n, _, _ in functions if n != name]
            page.add("SEE ALSO", [("refs", [("quelmarn", "3")] + others)])
            pages.append(page)
    return pages


def wrap_declaration(declaration, width=78):
    """A declaration cut at its commas to fit the width."""
    head, _, args = declaration.partition("(")
    lines, line = [], head + "("
    indent = " " * len(line)
    for i, arg in enumerate(args.split(", ")):
        piece = arg + ("," if i < len(args.split(", ")) - 1 else "")
        if len(line) + len(piece) + 1 > width and line.strip() and not line.endswith("("):
            lines.append(line.rstrip())
            line = indent
        line += piece + " "
    lines.append(line.rstrip())
    return lines


# ---- qm

def help_of(qm, words):
    r = subprocess.run([qm, *words, "--help"], capture_output=True, text=True, timeout=60)
    if r.returncode != 0:
        sys.exit(f"{qm} {' '.join(words)} --help: status {r.returncode}: {r.stderr}")
    return r.stdout


def split_help(text):
    """(description lines, usage, {section: lines}, footer lines) of a help."""
    lines = text.rstrip("\n").split("\n")
    usage_at = next(i for i, l in enumerate(lines) if l.startswith("Usage: "))
    description = lines[:usage_at]
    sections, current, footer = {}, None, []
    for line in lines[usage_at + 1:]:
        if re.match(r"^[A-Z][A-Za-z ]*:$", line):
            current = line[:-1]
            sections[current] = []
        elif line.startswith("Exit status:"):
            current = None
            footer.append(line)
        elif current is None:
            if line.strip():
                footer.append(line)
        else:
            if line.strip():
                sections[current].append(line)
    return description, lines[usage_at][len("Usage: "):], sections, footer


def subcommands(section_lines):
    return [l.split()[0] for l in section_lines if re.match(r"^  \S", l)]


def qm_page(qm):
    description, usage, sections, footer = split_help(help_of(qm, []))
    page = Page("qm", "1", "a host of the quelmarn library at the command line")
    page.add("SYNOPSIS", [("pre", ["qm [OPTIONS] COMMAND [SUBCOMMAND] [ARGUMENTS]"])])
    page.add("DESCRIPTION", [("text", " ".join(l.strip() for l in description)),
                             ("text", "Each command's own help (qm COMMAND --help) is the "
                                      "section of the command below.")])
    page.add("OPTIONS", [("pre", sections.get("Options", []))])
    commands = []

    def walk(words):
        d, u, s, _ = split_help(help_of(qm, words))
        subs = subcommands(s.get("Subcommands", []))
        if not subs or words == []:
            blocks = [("text", " ".join(l.strip() for l in d)), ("pre", ["qm " + u.split(" ", 1)[1]
                                                                        if u.startswith("qm ") else u])]
            for name in ("Positionals", "Options"):
                rows = [l for l in s.get(name, []) if "--help" not in l]
                if rows:
                    blocks.append(("pre", rows))
            if words:
                commands.append(("qm " + " ".join(words), blocks))
        for sub in subs:
            walk(words + [sub])

    walk([])
    for title, blocks in commands:
        page.add(title.upper(), blocks)
    page.add("EXIT STATUS", [("text", " ".join(l.strip() for l in footer)[len("Exit status: "):])])
    page.add("ENVIRONMENT", [("pre", [
        "QUELMARN_WIN_INI   the file whose [quelmarn] section switches the datagram",
        "                   channels' trace log on (Linux)",
        "QUELMARN_LOG_DIR   the folder of the trace files (Linux)"])])
    page.add("SEE ALSO", [("refs", [("quelmarn", "3")])])
    return page


# ---- rendering

def roff_escape(text):
    text = text.replace("\\", "\\e").replace("-", "\\-")
    return text


def roff_line(text):
    text = roff_escape(text)
    if text[:1] in (".", "'"):
        text = "\\&" + text
    return text


def to_roff(page, date, ver):
    out = [f'.TH {page.name.upper() if page.section == "1" else page.name} {page.section} '
           f'"{date}" "{SOURCE} {ver}" "{"quelmarn manual" if page.section == "1" else "quelmarn library functions"}"',
           ".ad l",
           ".nh",
           ".SH NAME",
           f"{roff_escape(page.name)} \\- {roff_escape(page.summary)}"]
    for heading, blocks in page.parts:
        if not blocks:
            continue
        out.append(f'.SH "{roff_escape(heading)}"' if " " in heading else f".SH {roff_escape(heading)}")
        for i, (kind, body) in enumerate(blocks):
            if kind == "text":
                if i:
                    out.append(".PP")
                out.extend(roff_line(w) for w in wrap_words(body))
            elif kind == "pre":
                if i:
                    out.append(".PP")
                out += [".RS 4", ".nf"]
                out.extend(roff_line(l) if l else "" for l in body)
                out += [".fi", ".RE"]
            else:
                if i:
                    out.append(".PP")
                refs = [f".BR {n} ({s})" for n, s in body]
                out.extend(r + ("," if k < len(refs) - 1 else "") for k, r in enumerate(refs))
    # An empty line in no-fill text is a blank line of roff: keep it as a
    # request, which man --warnings accepts.
    return "\n".join(".sp" if l == "" else l for l in out) + "\n"


def wrap_words(text, width=78):
    lines, line = [], ""
    for word in text.split():
        if line and len(line) + 1 + len(word) > width:
            lines.append(line)
            line = word
        else:
            line = f"{line} {word}" if line else word
    if line:
        lines.append(line)
    return lines


def to_html(page, ver):
    title = f"{page.name}({page.section})"
    body = [f"<h1>{html.escape(title)}</h1>",
            f"<p class=\"name\"><b>{html.escape(page.name)}</b> &mdash; {html.escape(page.summary)}</p>"]
    for heading, blocks in page.parts:
        if not blocks:
            continue
        anchor = re.sub(r"[^a-z0-9]+", "-", heading.lower()).strip("-")
        body.append(f"<h2 id=\"{anchor}\">{html.escape(heading)}</h2>")
        for kind, content in blocks:
            if kind == "text":
                body.append(f"<p>{html.escape(content)}</p>")
            elif kind == "pre":
                body.append("<pre>" + html.escape("\n".join(content)) + "</pre>")
            else:
                links = ", ".join(f"<a href=\"{html.escape(n)}.{s}.html\">{html.escape(n)}({s})</a>"
                                  for n, s in content)
                body.append(f"<p>{links}</p>")
    return ("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
            f"<title>{html.escape(title)} &mdash; quelmarn {ver}</title>"
            "<style>body{font-family:sans-serif;max-width:50em;margin:1em auto;padding:0 1em}"
            "pre{background:#f4f4f4;padding:.5em;overflow-x:auto}h2{font-size:1.1em}</style>"
            "</head><body>\n" + "\n".join(body) +
            f"\n<p><a href=\"index.html\">All pages</a> &middot; quelmarn {ver}</p></body></html>\n")


def write_index(html_dir, ver):
    entries = []
    for file in sorted(os.listdir(html_dir)):
        m = re.match(r"^(.+)\.(\d)\.html$", file)
        if m:
            with open(os.path.join(html_dir, file), encoding="utf-8") as f:
                summary = re.search(r'<p class="name"><b>.*?</b> &mdash; (.*?)</p>', f.read()).group(1)
            entries.append((m.group(2), m.group(1), file, summary))
    items = "\n".join(f"<li><a href=\"{f}\">{html.escape(n)}({s})</a> &mdash; {summary}</li>"
                      for s, n, f, summary in sorted(entries, key=lambda e: (e[0], e[1].lower())))
    with open(os.path.join(html_dir, "index.html"), "w", encoding="utf-8") as f:
        f.write("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
                f"<title>quelmarn {ver} reference</title>"
                "<style>body{font-family:sans-serif;max-width:50em;margin:1em auto;padding:0 1em}</style>"
                f"</head><body>\n<h1>quelmarn {ver} reference pages</h1>\n<ul>\n{items}\n</ul>\n"
                "</body></html>\n")


def write(pages, out, html_dir, compress):
    date, ver = page_date(), version()
    for page in pages:
        folder = os.path.join(out, "man" + page.section)
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"{page.name}.{page.section}")
        text = to_roff(page, date, ver).encode("utf-8")
        if compress:
            # As Debian installs pages: gzip -9n (no name, no date).
            with open(path + ".gz", "wb") as raw:
                with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as gz:
                    gz.write(text)
        else:
            with open(path, "wb") as f:
                f.write(text)
        if html_dir:
            os.makedirs(html_dir, exist_ok=True)
            with open(os.path.join(html_dir, f"{page.name}.{page.section}.html"), "w",
                      encoding="utf-8") as f:
                f.write(to_html(page, ver))
    if html_dir:
        write_index(html_dir, ver)


def main():
    p = argparse.ArgumentParser()
    sub = p.add_subparsers(dest="what", required=True)
    h = sub.add_parser("header")
    h.add_argument("out")
    h.add_argument("--html")
    h.add_argument("--gzip", action="store_true")
    q = sub.add_parser("qm")
    q.add_argument("qm")
    q.add_argument("out")
    q.add_argument("--html")
    q.add_argument("--gzip", action="store_true")
    a = p.parse_args()
    pages = header_pages() if a.what == "header" else [qm_page(a.qm)]
    write(pages, a.out, a.html, a.gzip)
    return 0


if __name__ == "__main__":
    sys.exit(main())

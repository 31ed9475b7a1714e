#!/usr/bin/env python3
"""Writes the Debian changelog of the packages (changelog.gz, as a native
package carries it) from CHANGELOG.md: one entry per version, newest first,
each paragraph and bullet of a version's section as an item.

The entry of the version being packaged comes from its own section, or from
"Unreleased" while it has none; its date is that of the section, else
SOURCE_DATE_EPOCH, else today.

Usage: changelog.py CHANGELOG.md VERSION "Maintainer <address>" OUT.gz
"""
import datetime
import email.utils
import gzip
import os
import re
import sys
import textwrap

HEADING = re.compile(r"^## \[(?P<name>[^\]]+)\](?:\s*-\s*(?P<date>\d{4}-\d{2}-\d{2}))?")


def sections(text):
    """(name, date, [(subheading or None, [items])]) for each version."""
    result = []
    current = None
    for line in text.splitlines():
        m = HEADING.match(line)
        if m:
            current = (m.group("name"), m.group("date"), [(None, [])])
            result.append(current)
            continue
        if current is None:
            continue
        groups = current[2]
        if line.startswith("### "):
            groups.append((line[4:].strip(), []))
        elif line.startswith("- "):
            groups[-1][1].append(line[2:].strip())
        elif line.startswith("  ") and line.strip() and groups[-1][1]:
            groups[-1][1][-1] += " " + line.strip()
        elif line.strip():
            items = groups[-1][1]
            if items and not items[-1].endswith("\n"):
                items[-1] += " " + line.strip()
            else:
                items.append(line.strip())
        else:
            items = groups[-1][1]
            if items:
                items[-1] = items[-1].rstrip("\n") + "\n"
    return result


def entry(version, date, groups, maintainer):
    lines = [f"quelmarn ({version}) unstable; urgency=medium", ""]
    for heading, items in groups:
        items = [i.strip() for i in items if i.strip()]
        if not items:
            continue
        if heading is None:
            for item in items:
                lines += textwrap.wrap(item, 78, break_on_hyphens=False, initial_indent="  * ", subsequent_indent="    ")
        else:
            lines.append(f"  * {heading}:")
            for item in items:
                lines += textwrap.wrap(item, 78, break_on_hyphens=False, initial_indent="    - ", subsequent_indent="      ")
    if len(lines) == 2:
        lines.append(f"  * Version {version}.")
    stamp = email.utils.format_datetime(date)
    lines += ["", f" -- {maintainer}  {stamp}", ""]
    return "\n".join(lines)


def main():
    source, version, maintainer, out = sys.argv[1:5]
    found = sections(open(source, encoding="utf-8").read())
    by_name = {name: (date, groups) for name, date, groups in found}

    def when(day):
        if day:
            return datetime.datetime.strptime(day, "%Y-%m-%d").replace(tzinfo=datetime.timezone.utc)
        epoch = os.environ.get("SOURCE_DATE_EPOCH")
        now = datetime.datetime.fromtimestamp(int(epoch), datetime.timezone.utc) if epoch else \
            datetime.datetime.now(datetime.timezone.utc).replace(hour=0, minute=0, second=0, microsecond=0)
        return now.replace(microsecond=0)

    if version in by_name:
        date, groups = by_name[version]
    elif "Unreleased" in by_name:
        date, groups = by_name["Unreleased"]
    else:
        sys.exit(f"CHANGELOG.md has no section for {version} and no Unreleased section")
    entries = [entry(version, when(date), groups, maintainer)]

    def key(v):
        return tuple(int(x) for x in v.split("."))

    for name, date, groups in found:
        if re.fullmatch(r"\d+\.\d+\.\d+", name) and key(name) < key(version):
            entries.append(entry(name, when(date), groups, maintainer))

    os.makedirs(os.path.dirname(out) or ".", exist_ok=True)
    with open(out, "wb") as raw:
        with gzip.GzipFile(filename="", mode="wb", fileobj=raw, compresslevel=9, mtime=0) as gz:
            gz.write("\n".join(entries).encode("utf-8"))


if __name__ == "__main__":
    main()

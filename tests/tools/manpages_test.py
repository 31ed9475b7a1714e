#!/usr/bin/env python3
"""The reference pages as a reader meets them: a page for every export and
for qm, each the header's block and declaration as they stand now (a page
that no longer matches the header is a failure), each rendered by man
without a warning, and an HTML rendering of the same pages that needs
nothing from the network.

usage: manpages_test.py MAN_DIR QM
"""
import filecmp
import gzip
import os
import re
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
MAN = None
QM = None


def exports():
    with open(os.path.join(SOURCE, "api", "exports.tsv"), encoding="utf-8") as f:
        header = f.readline().rstrip("\n").split("\t")
        return [dict(zip(header, l.rstrip("\n").split("\t"))) for l in f if l.strip()]


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def rendered(path):
    r = subprocess.run(["man", "--warnings", "-E", "UTF-8", "-l", path], capture_output=True,
                       text=True, env=dict(os.environ, MANWIDTH="80", LC_ALL="C.UTF-8",
                                           MAN_KEEP_FORMATTING="0"), timeout=60)
    return r


def plain(text):
    """man's output without overstriking, its lines rejoined."""
    text = re.sub(r".\x08", "", text)
    text = text.replace("\u2010", "-").replace("\u2011", "-")
    return re.sub(r"-\n\s*", "", re.sub(r"\s+", " ", text))


class Pages(unittest.TestCase):
    def test_every_export_has_its_page_with_its_declaration(self):
        header = read(os.path.join(SOURCE, "include", "quelmarn.h"))
        for e in exports():
            with self.subTest(name=e["name"]):
                path = os.path.join(MAN, "man3", e["name"] + ".3.gz")
                self.assertTrue(os.path.exists(path), path)
                r = rendered(path)
                self.assertEqual(r.returncode, 0, r.stderr)
                text = plain(r.stdout)
                self.assertIn(e["name"] + " - ", text)
                # The declaration as the header gives it, macros aside.
                declared = re.search(r"QM_API\b[^;]*?\b" + e["name"] + r"\s*\([^;]*\)\s*;", header)
                self.assertIsNotNone(declared)
                want = re.sub(r"\b(QM_API|QM_CALL) ", "", re.sub(r"\s+", " ", declared.group(0)))
                self.assertIn(want.replace("( ", "("), text)
                # The block's own words, e.g. the first result it names.
                block = header[:declared.start()].rsplit("/*", 1)[1]
                for name in re.findall(r"\bQM_[A-Z0-9_]+\b", block)[:3]:
                    self.assertIn(name, text)

    def test_every_page_renders_without_a_warning(self):
        pages = [os.path.join(d, f) for d in (os.path.join(MAN, "man1"), os.path.join(MAN, "man3"))
                 for f in sorted(os.listdir(d))]
        self.assertIn(os.path.join(MAN, "man3", "quelmarn.3.gz"), pages)
        for path in pages:
            with self.subTest(page=os.path.basename(path)):
                r = rendered(path)
                self.assertEqual(r.returncode, 0, r.stderr)
                self.assertEqual(r.stderr, "")
                self.assertRegex(r.stdout, r"N\x08?N\x08?A|NAME")

    def test_the_pages_are_what_the_header_and_qm_give_now(self):
        with tempfile.TemporaryDirectory() as fresh:
            tool = os.path.join(SOURCE, "api", "manpages.py")
            env = dict(os.environ, SOURCE_DATE_EPOCH="0")
            subprocess.run([sys.executable, tool, "header", fresh], check=True, env=env)
            subprocess.run([sys.executable, tool, "qm", QM, fresh], check=True, env=env)
            for section in ("man1", "man3"):
                built = sorted(f[:-3] for f in os.listdir(os.path.join(MAN, section)))
                self.assertEqual(built, sorted(os.listdir(os.path.join(fresh, section))))
                for name in built:
                    with gzip.open(os.path.join(MAN, section, name + ".gz"), "rt") as f:
                        old = f.read().split("\n", 1)[1]  # the title line holds the date
                    with open(os.path.join(fresh, section, name)) as f:
                        new = f.read().split("\n", 1)[1]
                    self.assertEqual(old, new, f"{section}/{name} differs from what its source gives")

    def test_qm_page_holds_every_command_and_option(self):
        text = plain(rendered(os.path.join(MAN, "man1", "qm.1.gz")).stdout)

        def walk(words):
            out = subprocess.run([QM, *words, "--help"], capture_output=True, text=True).stdout
            subs = re.findall(r"^  (\S+)", out.split("Subcommands:")[1], re.M) if "Subcommands:" in out else []
            if words and not subs:
                self.assertIn(("qm " + " ".join(words)).upper(), text)
                for option in re.findall(r"--[a-z][a-z0-9-]+", out.split("Options:")[-1]):
                    self.assertIn(option, text, words)
            for sub in subs:
                walk(words + [sub])

        walk([])
        self.assertIn("EXIT STATUS", text)

    def test_the_html_pages_are_the_same_pages_and_stand_alone(self):
        html_dir = os.path.join(MAN, "html")
        index = read(os.path.join(html_dir, "index.html"))
        for e in exports():
            self.assertIn(f'href="{e["name"]}.3.html"', index)
        self.assertIn('href="qm.1.html"', index)
        for name in os.listdir(html_dir):
            page = read(os.path.join(html_dir, name))
            self.assertNotRegex(page, r"(src|href)=\"(https?:)?//", name)
            for link in re.findall(r'href="([^"#]+)"', page):
                self.assertTrue(os.path.exists(os.path.join(html_dir, link)), (name, link))
        page = read(os.path.join(html_dir, "TB_StartSend.3.html"))
        self.assertIn("QM_TB_ERR_FILE_TOO_LARGE", page)
        self.assertIn("const char *file_path", page)


def main():
    global MAN, QM
    MAN, QM = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    unittest.main(argv=[sys.argv[0], "-v"] + sys.argv[3:])


if __name__ == "__main__":
    main()

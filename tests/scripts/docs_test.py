#!/usr/bin/env python3
"""The documents hold together: every relative link of README.md and docs/
names a file and a heading that exist, every document has its contents list,
the layout tables and the source files they name are in the tree, and
docs/architecture.svg was drawn from the docs/architecture.dot beside it.

Usage: docs_test.py"""
import glob
import os
import re
import subprocess
import unittest

from stubs import REPO

DOCS = sorted(glob.glob(os.path.join(REPO, "docs", "*.md")))
PAGES = [os.path.join(REPO, "README.md")] + DOCS
# the folder notes that point into docs/
NOTES = sorted(glob.glob(os.path.join(REPO, "apps", "*", "README.md")))


def prose(path):
    """The lines outside code fences."""
    out, fence = [], False
    with open(path) as f:
        for line in f:
            if line.startswith("```"):
                fence = not fence
            elif not fence:
                out.append(line)
    return out


def anchors(path):
    """GitHub's anchors of the headings of a page."""
    found = set()
    for line in prose(path):
        m = re.match(r"#+ (.*)", line)
        if m:
            found.add(re.sub(r"[^\w\- ]", "", m.group(1).strip().lower()).replace(" ", "-"))
    return found


class Documents(unittest.TestCase):
    def test_relative_links_name_files_and_headings_that_exist(self):
        for page in PAGES + NOTES:
            for line in prose(page):
                for target in re.findall(r"\]\(([^)\s]+)\)", line):
                    if re.match(r"[a-z]+:", target):
                        continue
                    path, _, anchor = target.partition("#")
                    resolved = os.path.normpath(os.path.join(os.path.dirname(page), path)) if path else page
                    where = "%s -> %s" % (os.path.relpath(page, REPO), target)
                    self.assertTrue(os.path.exists(resolved), where)
                    if anchor:
                        self.assertIn(anchor, anchors(resolved), where)

    def test_every_document_has_a_contents_list(self):
        self.assertGreaterEqual(len(DOCS), 9)
        for page in PAGES:
            self.assertIn("**Contents**\n", prose(page), os.path.relpath(page, REPO))

    def test_the_readme_stays_an_introduction(self):
        with open(os.path.join(REPO, "README.md")) as f:
            self.assertLess(len(f.readlines()), 200)

    def test_the_layout_tables_name_what_is_in_the_tree(self):
        # README: every folder of the layout table; architecture: every file
        # named in a row of "Where the code is", found below that row's folder
        for page, heading in [("README.md", "## Layout"), ("docs/architecture.md", "## Where the code is")]:
            lines = prose(os.path.join(REPO, page))
            rows = lines[lines.index(heading + "\n") + 1:]
            rows = [r for r in rows[:next((i for i, r in enumerate(rows) if r.startswith("## ")), len(rows))]
                    if r.startswith("| `")]
            self.assertGreater(len(rows), 8, page)
            for row in rows:
                folder = re.match(r"\| `([^`]+)` \|", row).group(1)
                self.assertTrue(os.path.isdir(os.path.join(REPO, folder)), "%s: %s" % (page, folder))
                present = {f for _, _, files in os.walk(os.path.join(REPO, folder)) for f in files}
                for name in re.findall(r"`([\w./-]+\.(?:cpp|h|sh|cmake|json|map))`", row.split(" | ", 1)[1]):
                    self.assertIn(os.path.basename(name), present, "%s: %s in %s" % (page, name, folder))

    def test_every_source_file_named_exists(self):
        listed = subprocess.run(["git", "ls-files", "--cached", "--others", "--exclude-standard"], cwd=REPO,
                                capture_output=True, text=True, check=True, timeout=60).stdout.split()
        tree = {os.path.basename(f) for f in listed}
        for page in PAGES:
            text = "".join(prose(page))
            # "paho.mqtt.cpp" is a library, not a file: a name starts after no dot
            for name in sorted(set(re.findall(r"(?<![\w.])([\w-]+\.(?:cpp|h|sh|cmake|dot|py))\b", text))):
                self.assertTrue(name in tree, "%s names %s, which is not in the tree" % (
                    os.path.relpath(page, REPO), name))

    def test_the_svg_shows_every_node_of_its_source(self):
        with open(os.path.join(REPO, "docs", "architecture.dot")) as f:
            source = re.sub(r"//.*", "", f.read())
        nodes = set(re.findall(r"^\s*(\w+) \[label=", source, re.M))
        edges = {e.replace(" ", "") for e in re.findall(r"^\s*(\w+ -> \w+)\s*[;\[]", source, re.M)}
        self.assertGreater(len(nodes), 10)
        with open(os.path.join(REPO, "docs", "architecture.svg")) as f:
            titles = set(t.replace("&#45;&gt;", "->") for t in re.findall(r"<title>([^<]*)</title>", f.read()))
        drawn_nodes = {t for t in titles if "->" not in t and not t.startswith("cluster") and t != "kavix"}
        self.assertEqual(drawn_nodes, nodes, "docs/architecture.svg is older than its source: "
                         "cmake --build build --target docs_diagrams")
        self.assertEqual({t for t in titles if "->" in t}, edges)


if __name__ == "__main__":
    unittest.main(verbosity=2)

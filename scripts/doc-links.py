#!/usr/bin/env python3
"""Checks that every relative link in README.md and docs/*.md names a file
that exists and, where it has an anchor, a heading of that file. Anchors are
made from headings as GitHub makes them: lower case, punctuation other than
'-' and '_' dropped, spaces as '-'. Prints each broken link and exits 1 if
there is any. Usage: scripts/doc-links.py [ROOT]   (default: the repository)
"""
import pathlib
import re
import sys

LINK = re.compile(r"\[[^\]]*\]\(([^)\s]+)\)")
HEADING = re.compile(r"^#{1,6}\s+(.*?)\s*#*\s*$")


def anchors(path):
    found, in_code = set(), False
    for line in path.read_text().splitlines():
        if line.startswith("```"):
            in_code = not in_code
        elif not in_code and (m := HEADING.match(line)):
            text = re.sub(r"[^\w\- ]", "", m.group(1).lower())
            found.add(text.replace(" ", "-"))
    return found


def links(path):
    in_code = False
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if line.startswith("```"):
            in_code = not in_code
        elif not in_code:
            for target in LINK.findall(re.sub(r"`[^`]*`", "", line)):
                yield number, target


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else pathlib.Path(__file__).resolve().parent.parent)
    pages = [root / "README.md", *sorted((root / "docs").glob("*.md"))]
    broken = 0
    for page in pages:
        for number, target in links(page):
            if re.match(r"[a-z]+:", target):
                continue  # not relative
            name, _, anchor = target.partition("#")
            file = (page.parent / name).resolve() if name else page
            where = f"{page.relative_to(root)}:{number}: {target}"
            if not file.exists():
                print(f"{where}: no such file")
                broken += 1
            elif anchor and file.suffix == ".md" and anchor not in anchors(file):
                print(f"{where}: no such heading")
                broken += 1
    return 1 if broken else 0


if __name__ == "__main__":
    sys.exit(main())

#!/usr/bin/env python3
"""Checks that every relative link in README.md and docs/*.md names a file
that exists and, where it has an anchor, a heading of that file. Anchors are
made from headings as GitHub makes them: lower case, punctuation other than
'-' and '_' dropped, spaces as '-'.

Then checks docs/files.md against the files git tracks: every tracked file
is named by an entry, and every entry names a tracked file. An entry is the
first word of a line in a code block of that page, as the page writes them:
  src/http/url.*            a glob, in the manner of a shell
  src/text/                 a folder: the files directly in it
  fuzz/corpus/<target>/     <...> stands for any one folder
  src/price_list.hpp, .cpp  after a comma, a name in the same folder, or an
                            extension in place of the one before
  packaging/, cmake/        a list of the above
  (with request_client.cpp) in a description, a file beside the entry
and a line indented by one to three spaces names a file in the last folder
entry above it (the files under tests/support/).

Prints each fault and exits 1 if there is any; exits 77 (a skip for CTest)
when ROOT is not a git checkout, so that the links are still checked.
Usage: scripts/doc-links.py [ROOT]   (default: the repository)
"""
import fnmatch
import pathlib
import posixpath
import re
import subprocess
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


ENTRY = re.compile(r"^((?:[^\s,]+,\s+)*[^\s,]+)(.*)$")
WITH = re.compile(r"\(with ([\w.\-]+)\)")


def entries(path):
    """The entries of a files page, each as (line number, pattern)."""
    in_code, folder = False, ""
    for number, line in enumerate(path.read_text().splitlines(), 1):
        if line.startswith("```"):
            in_code = not in_code
            continue
        if not in_code or not line.strip():
            continue
        indent = len(line) - len(line.lstrip(" "))
        if indent >= 4:
            continue  # a description carried on
        m = ENTRY.match(line.strip())
        names, description = m.group(1).split(","), m.group(2)
        previous = ""
        for name in (n.strip() for n in names):
            if indent > 0:
                name = folder + name
            elif name.endswith("/"):
                pass  # a folder is named from the root
            elif name.startswith(".") and previous:
                name = posixpath.splitext(previous)[0] + name
            elif "/" not in name.rstrip("/") and previous:
                name = posixpath.dirname(previous) + "/" + name
            if indent == 0 and name.endswith("/"):
                folder = name
            previous = name
            yield number, name
        for beside in WITH.findall(description):
            yield number, posixpath.dirname(previous) + "/" + beside


def covers(pattern, file):
    """Whether an entry names a tracked file."""
    pattern = re.sub(r"<[^>]*>", "*", pattern)
    if pattern.endswith("/"):
        return posixpath.dirname(file) + "/" == pattern or fnmatch.fnmatchcase(posixpath.dirname(file) + "/", pattern)
    return fnmatch.fnmatchcase(file, pattern) and file.count("/") == pattern.count("/")


def check_files_page(root):
    """Prints what docs/files.md misses or names wrongly; returns the count,
    or None when git lists no files here."""
    try:
        listed = subprocess.run(["git", "-C", str(root), "ls-files"], capture_output=True, text=True, check=True)
    except (OSError, subprocess.CalledProcessError):
        return None
    tracked = [f for f in listed.stdout.splitlines() if f]
    if not tracked:
        return None
    page = root / "docs" / "files.md"
    named = list(entries(page))
    faults = 0
    for file in tracked:
        if not any(covers(pattern, file) for _, pattern in named):
            print(f"docs/files.md: {file}: tracked, but no entry names it")
            faults += 1
    for number, pattern in named:
        if not any(covers(pattern, file) for file in tracked):
            print(f"docs/files.md:{number}: {pattern}: names no tracked file")
            faults += 1
    return faults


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
    faults = check_files_page(root)
    if faults is None:
        print(f"{root} is not a git checkout: docs/files.md not checked against its files")
        return 1 if broken else 77
    return 1 if broken or faults else 0


if __name__ == "__main__":
    sys.exit(main())

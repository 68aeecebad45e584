#!/usr/bin/env python3
"""Checks that the README and the reference in docs/ hold together.

    check_docs.py SOURCE-DIR

- every relative link and picture in README.md and docs/*.md names a file
  that exists, and a "#part" of a Markdown file names one of its headings
  (as GitHub makes the anchors);
- README.md links every page of docs/, so none is left where nobody finds it;
- every package list of scripts/debian-packages.sh that the texts name
  (RELAIS_..._PACKAGES) is defined there, and the README's package line, run
  as written with dpkg-query answering "installed", asks for exactly the
  packages of the lists it names and installs nothing: the README keeps
  calling the one list instead of a copy of it.

Links inside code (fenced blocks, indented blocks, `code spans`) are text, not
links, and are left alone. Prints each fault with its file and the line its paragraph starts on; status 1
when there is one.
"""
import functools
import os
import re
import subprocess
import tempfile
import sys
from pathlib import Path

LINK = re.compile(r"!?\[(?:[^\[\]]|\[[^\]]*\])*\]\(\s*<?([^)\s>]+)>?(?:\s+\"[^\"]*\")?\s*\)")
PACKAGE_LIST = re.compile(r"\bRELAIS_[A-Z0-9_]*_PACKAGES\b")


def prose_lines(text):
    """(line number, line) for the lines outside code blocks, code spans blanked."""
    fence = None
    previous_blank = True
    for number, line in enumerate(text.split("\n"), 1):
        stripped = line.lstrip()
        marker = re.match(r"(`{3,}|~{3,})", stripped)
        if fence:
            if marker and stripped.startswith(fence):
                fence = None
            previous_blank = False
            continue
        if marker:
            fence = marker.group(1)
            continue
        # An indented block starts after a blank line; a wrapped list item's
        # continuation does not.
        if previous_blank and line.startswith("    ") and stripped:
            continue
        previous_blank = not stripped
        yield number, re.sub(r"(`+)(?:(?!\1).)+\1", "", line)


def paragraphs(text):
    """(first line number, text) of each run of prose lines, joined: a link's
    text may wrap onto the next line."""
    start, joined, last = None, [], None
    for number, line in prose_lines(text):
        if not line.strip() or (last is not None and number != last + 1):
            if joined:
                yield start, " ".join(joined)
            start, joined, last = None, [], None
            if not line.strip():
                continue
        if start is None:
            start = number
        joined.append(line)
        last = number
    if joined:
        yield start, " ".join(joined)


def anchor(heading):
    """GitHub's anchor of a heading: lower case, punctuation dropped, blanks as '-'."""
    text = re.sub(r"[`*_]|\[([^\]]*)\]\([^)]*\)", r"\1", heading.strip()).lower()
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


@functools.lru_cache(maxsize=None)
def anchors(path):
    seen = {}
    result = set()
    for _, line in prose_lines(path.read_text(encoding="utf-8")):
        m = re.match(r"#{1,6}\s+(.*?)\s*#*\s*$", line)
        if not m:
            continue
        base = anchor(m.group(1))
        count = seen.get(base, 0)
        seen[base] = count + 1
        result.add(base if count == 0 else f"{base}-{count}")
    return result


def code_lines(text):
    """The lines inside fenced code blocks."""
    fence = None
    for line in text.split("\n"):
        marker = re.match(r"(`{3,}|~{3,})", line.lstrip())
        if fence:
            if marker and line.lstrip().startswith(fence):
                fence = None
            else:
                yield line
        elif marker:
            fence = marker.group(1)


def listed_packages(source, names):
    script = ". scripts/debian-packages.sh && " + " && ".join(f'printf "%s\\n" "${{{n}[@]}}"' for n in names)
    run = subprocess.run(["bash", "-c", script], cwd=source, capture_output=True, text=True)
    return set(run.stdout.split()) if run.returncode == 0 else None


def check_package_line(source, line):
    """Runs one of the README's lines that use scripts/debian-packages.sh with
    dpkg-query saying every package is installed, and apt-get and sudo that
    only note a call; returns the faults."""
    faults = []
    with tempfile.TemporaryDirectory() as fake:
        asked = os.path.join(fake, "asked")
        installs = os.path.join(fake, "installs")
        stubs = {
            "dpkg-query": f'for a; do p=$a; done; echo "$p" >> {asked}; printf "install ok installed"\n',
            "apt-get": f'echo "apt-get $*" >> {installs}; exit 1\n',
            "sudo": f'echo "sudo $*" >> {installs}; exit 1\n',
        }
        for name, body in stubs.items():
            path = os.path.join(fake, name)
            with open(path, "w") as stub:
                stub.write("#!/bin/sh\n" + body)
            os.chmod(path, 0o755)
        env = dict(os.environ, PATH=fake + os.pathsep + os.environ.get("PATH", "/usr/bin:/bin"))
        run = subprocess.run(["bash", "-c", line], cwd=source, env=env, capture_output=True, text=True)
        if run.returncode != 0:
            return [f"README.md: the package line fails: {line}\n{run.stderr.strip()}"]
        if os.path.exists(installs):
            faults.append(f"README.md: the package line installs although all is installed: {line}")
        got = set(Path(asked).read_text().split()) if os.path.exists(asked) else set()
    names = PACKAGE_LIST.findall(line)
    wanted = listed_packages(source, names)
    if not got:
        faults.append(f"README.md: the package line asks for no package: {line}")
    elif wanted is not None and got != wanted:
        faults.append(f"README.md: the package line asks for {sorted(got ^ wanted)} otherwise than {', '.join(names)}")
    return faults


def check(source):
    source = Path(source).resolve()
    faults = []
    readme = source / "README.md"
    pages = [readme] + sorted((source / "docs").glob("*.md"))
    linked_from_readme = set()
    package_script = source / "scripts" / "debian-packages.sh"
    defined_lists = set(re.findall(r"^\s*(RELAIS_[A-Z0-9_]*_PACKAGES)=", package_script.read_text(encoding="utf-8"), re.M))

    for page in pages:
        text = page.read_text(encoding="utf-8")
        name = page.relative_to(source)
        for number, line in enumerate(text.split("\n"), 1):
            for listed in PACKAGE_LIST.findall(line):
                if listed not in defined_lists:
                    faults.append(f"{name}:{number}: {listed} is not a list in scripts/debian-packages.sh")
        for number, line in paragraphs(text):
            for target in LINK.findall(line):
                if re.match(r"[a-z][a-z0-9+.-]*:", target, re.I):
                    continue
                path_part, _, part = target.partition("#")
                linked = (page.parent / path_part).resolve() if path_part else page
                if not linked.exists():
                    faults.append(f"{name}:{number}: {target}: no such file")
                    continue
                if source not in linked.parents and linked != source:
                    faults.append(f"{name}:{number}: {target}: outside the source tree")
                    continue
                if page == readme:
                    linked_from_readme.add(linked)
                if part and linked.suffix == ".md" and part not in anchors(linked):
                    faults.append(f"{name}:{number}: {target}: {linked.name} has no heading for #{part}")

    for line in code_lines(readme.read_text(encoding="utf-8")):
        named = PACKAGE_LIST.findall(line)
        if "debian-packages.sh" in line and all(n in defined_lists for n in named):
            faults += check_package_line(source, line)

    for page in pages[1:]:
        if page not in linked_from_readme:
            faults.append(f"README.md: no link to {page.relative_to(source)}")
    return faults


def main(argv):
    if len(argv) != 2:
        print("usage: check_docs.py SOURCE-DIR", file=sys.stderr)
        return 2
    faults = check(argv[1])
    for fault in faults:
        print(fault)
    if not faults:
        print("README.md and docs/: every link resolves, every page is linked")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""The checker of README.md and docs/ on small trees made for each case: it
must find each kind of broken link and leave code and good links alone."""
import sys
import tempfile
import unittest
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent))
from check_docs import check  # noqa: E402

PACKAGES = """RELAIS_BUILD_PACKAGES=(cmake g++)
relais_install_missing() {
  local missing=() p
  for p in "$@"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'ok installed' || missing+=("$p")
  done
  ((${#missing[@]})) || return 0
  sudo apt-get install -y "${missing[@]}"
}
"""
LINE = "bash -c '. scripts/debian-packages.sh && relais_install_missing \"${RELAIS_BUILD_PACKAGES[@]}\"%s'"
PAGE = "# Page\n\n## The card's state\n\n## Windows: the libraries, the serial layer\n\n## Twice\n\n## Twice\n"

# (what the case shows, README.md, docs/page.md, the faults expected: a part of each one's text)
CASES = [
    ("a good tree", "[page](docs/page.md) ![pic](docs/pic.png)\n", PAGE, []),
    ("a missing file", "[page](docs/page.md) [gone](docs/gone.md)\n", PAGE, ["docs/gone.md: no such file"]),
    ("a missing picture", "[page](docs/page.md) ![x](docs/none.png)\n", PAGE, ["docs/none.png: no such file"]),
    ("anchors as GitHub makes them",
     "[a](docs/page.md#the-cards-state) [b](docs/page.md#windows-the-libraries-the-serial-layer)"
     " [c](docs/page.md#twice-1)\n", PAGE, []),
    ("a missing anchor", "[a](docs/page.md#nowhere)\n", PAGE, ["page.md has no heading for #nowhere"]),
    ("an anchor in the same page", "[page](docs/page.md) [x](#readme) [y](#gone)\n# README\n", PAGE,
     ["#gone"]),
    ("a link wrapped over two lines", "[the\npage](docs/page.md) [the\ngone one](docs/gone.md)\n", PAGE,
     ["docs/gone.md: no such file"]),
    ("a link in a docs page, relative to it", "[page](docs/page.md)\n", PAGE + "[up](../README.md) [x](nope.md)\n",
     ["docs/page.md:9: nope.md: no such file"]),
    ("code is not a link",
     "[page](docs/page.md)\n\n```\n[a](gone.md)\n```\n\n`[b](gone.md)`\n\n    [c](gone.md)\n", PAGE, []),
    ("addresses are not checked", "[page](docs/page.md) [w](https://example.org/x) [m](mailto:a@b)\n", PAGE, []),
    ("a page nobody links", "nothing\n", PAGE, ["README.md: no link to docs/page.md"]),
    ("a package list that is not defined",
     "[page](docs/page.md)\n```sh\nrelais_install_missing \"${RELAIS_BUILD_PACKAGES[@]}\" \"${RELAIS_OLD_PACKAGES[@]}\"\n```\n",
     PAGE, ["RELAIS_OLD_PACKAGES is not a list"]),
    ("the package line as the script has it", f"[page](docs/page.md)\n```sh\n{LINE % ''}\n```\n", PAGE, []),
    ("a package copied into the line", f"[page](docs/page.md)\n```sh\n{LINE % ' qt6-base-dev'}\n```\n", PAGE,
     ["asks for ['qt6-base-dev'] otherwise than RELAIS_BUILD_PACKAGES"]),
    ("a package line that fails", f"[page](docs/page.md)\n```sh\n{LINE % ' && false'}\n```\n", PAGE,
     ["the package line fails"]),
    ("a link out of the tree", "[page](docs/page.md) [x](../outside.md)\n", PAGE, ["outside the source tree"]),
]


class CheckDocs(unittest.TestCase):
    def test_cases(self):
        for what, readme, page, expected in CASES:
            with self.subTest(what), tempfile.TemporaryDirectory() as parent:
                tree = Path(parent) / "src"
                (tree / "docs").mkdir(parents=True)
                (tree / "scripts").mkdir()
                (tree / "scripts" / "debian-packages.sh").write_text(PACKAGES)
                (tree / "docs" / "pic.png").write_bytes(b"")
                (Path(parent) / "outside.md").write_text("# Out\n")
                (tree / "README.md").write_text(readme)
                (tree / "docs" / "page.md").write_text(page)
                faults = check(tree)
                self.assertEqual(len(faults), len(expected), faults)
                for part in expected:
                    self.assertTrue(any(part in fault for fault in faults), (part, faults))


if __name__ == "__main__":
    unittest.main()

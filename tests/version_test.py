"""The version in its one place, CMake's project version, against every copy
of it: the generated header's macros, the Python and C# clients' constants,
and a section of CHANGELOG.md for it.

    python3 tests/version_test.py VERSION PATH/TO/quillmarigold/version.hpp
"""

import os
import re
import sys
import unittest

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
sys.path.insert(0, os.path.join(ROOT, "python"))
import quillmarigold as qm  # noqa: E402

VERSION = None
HEADER = None


def macros(path):
    with open(path, encoding="utf-8") as f:
        text = f.read()
    return dict(re.findall(r"^#define (QUILLMARIGOLD_VERSION\w*) (\S+)$", text, re.M))


class Version(unittest.TestCase):
    def test_header_gives_the_version_and_its_parts(self):
        found = macros(HEADER)
        major, minor, patch = VERSION.split(".")
        self.assertEqual(found, {
            "QUILLMARIGOLD_VERSION": '"%s"' % VERSION,
            "QUILLMARIGOLD_VERSION_MAJOR": major,
            "QUILLMARIGOLD_VERSION_MINOR": minor,
            "QUILLMARIGOLD_VERSION_PATCH": patch,
        })

    def test_python_client_has_the_version(self):
        self.assertEqual(qm.__version__, VERSION)

    def test_csharp_client_has_the_version(self):
        sources = {
            os.path.join("csharp", "Quillmarigold", "Protocol.cs"):
                r'public const string Version = "([^"]*)";',
            os.path.join("csharp", "Quillmarigold", "Quillmarigold.csproj"):
                r"<Version>([^<]*)</Version>",
        }
        for name, pattern in sources.items():
            with self.subTest(name):
                with open(os.path.join(ROOT, name), encoding="utf-8") as f:
                    found = re.findall(pattern, f.read())
                self.assertEqual(found, [VERSION])

    def test_changelog_has_a_section_for_the_version(self):
        with open(os.path.join(ROOT, "CHANGELOG.md"), encoding="utf-8") as f:
            text = f.read()
        self.assertRegex(text, r"(?m)^## \[%s\] - \d{4}-\d{2}-\d{2}$" % re.escape(VERSION))
        self.assertRegex(text, r"(?m)^## \[Unreleased\]$")


if __name__ == "__main__":
    VERSION, HEADER = sys.argv[1], sys.argv.pop(2)
    sys.argv.pop(1)
    unittest.main()

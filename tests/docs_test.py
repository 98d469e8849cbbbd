"""The Markdown pages hold only what is true: every code block tagged
"compiled" builds against the library as it is, and every relative link
leads to a file (and heading) that exists.

    python3 tests/docs_test.py SOURCE_DIR --cxx CXX --include DIR --library LIB
        [--flag FLAG]... [--mcs MCS] [--run [--mono MONO]]

A block is tagged by a second word after its language, as in "```cpp compiled":
- cpp: compiled with the project's warnings as errors and linked with the
  library when it has a main, else compiled alone;
- python: compiled, and every qm.<name> it uses is a name of the Python client;
- csharp: compiled with mcs against csharp/Quillmarigold when both are there
  (else reported as skipped).
Each page of docs/ must be linked from the README.

With --run, the README's first server is run instead (on the library's
default ports) and its C++, Python and C# (with --mono) clients talk to it,
each against a fresh server, printing what the README says they print.
"""

import argparse
import concurrent.futures
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

ARGS = None
FENCE = re.compile(r"^```(\S*)(?:[ \t]+(\S+))?[ \t]*$")
LINK = re.compile(r"\[(?:[^\]\\]|\\.)*\]\(([^)\s]+)\)")
SKIPPED_DIRS = {"build", "node_modules", "third_party"}


def pages(root):
    """Every Markdown file of the repository, as a path relative to root."""
    found = []
    for folder, dirs, files in os.walk(root):
        dirs[:] = sorted(d for d in dirs if not d.startswith(".") and d not in SKIPPED_DIRS
                         and not d.startswith("build"))
        for name in sorted(files):
            if name.endswith(".md"):
                found.append(os.path.relpath(os.path.join(folder, name), root))
    return found


def blocks(text):
    """(language, tag, first line number, source) of each fenced block."""
    found = []
    lines = text.split("\n")
    at = 0
    while at < len(lines):
        opening = FENCE.match(lines[at])
        if not opening:
            at += 1
            continue
        start = at
        at += 1
        body = []
        while at < len(lines) and lines[at].rstrip() != "```":
            body.append(lines[at])
            at += 1
        if at == len(lines):
            raise ValueError("block opened on line %d never closes" % (start + 1))
        found.append((opening.group(1), opening.group(2) or "", start + 1, "\n".join(body) + "\n"))
        at += 1
    return found


def prose(text):
    """The text without its fenced blocks and inline code, where links live."""
    out = []
    inside = False
    for line in text.split("\n"):
        if FENCE.match(line) or (inside and line.rstrip() == "```"):
            inside = not inside
            continue
        if not inside and not line.startswith("    "):
            out.append(re.sub(r"`[^`]*`", "", line))
    return "\n".join(out)


def slug(heading):
    """The anchor a heading gets: lower case, punctuation dropped, blanks as -."""
    text = re.sub(r"`", "", heading.strip().lower())
    text = re.sub(r"[^\w\- ]", "", text)
    return text.replace(" ", "-")


def anchors(text):
    seen = {}
    found = set()
    for line in prose(text).split("\n"):
        heading = re.match(r"^#{1,6}\s+(.*?)\s*#*\s*$", line)
        if heading:
            base = slug(heading.group(1))
            count = seen.get(base, 0)
            seen[base] = count + 1
            found.add(base if count == 0 else "%s-%d" % (base, count))
    return found


def read(path):
    with open(path, encoding="utf-8") as f:
        return f.read()


def compile_cpp(name, source, work):
    path = os.path.join(work, name + ".cpp")
    with open(path, "w", encoding="utf-8") as f:
        f.write(source)
    command = [ARGS.cxx, "-std=c++20", "-Werror"] + ARGS.flag + ["-I", ARGS.include, path]
    if re.search(r"^int main\(", source, re.M):
        command += [ARGS.library, "-pthread", "-o", os.path.join(work, name)]
    else:
        command += ["-c", "-o", os.path.join(work, name + ".o")]
    run = subprocess.run(command, capture_output=True, text=True, timeout=300)
    return run.returncode, run.stdout + run.stderr


def python_client_names():
    sys.path.insert(0, os.path.join(ARGS.source, "python"))
    import quillmarigold  # noqa: E402
    return set(dir(quillmarigold))


def csharp_sources(library):
    return sorted(os.path.join(folder, name) for folder, _, files in os.walk(library)
                  for name in files if name.endswith(".cs") and "obj" not in folder.split(os.sep))


def compile_csharp(name, source, work, library_sources):
    path = os.path.join(work, name + ".cs")
    with open(path, "w", encoding="utf-8") as f:
        f.write(source)
    target = "exe" if re.search(r"static\s+\S*\s*Main\s*\(", source) else "library"
    command = [ARGS.mcs, "-langversion:7.2", "-target:" + target, "-nologo",
               "-out:" + os.path.join(work, name + (".exe" if target == "exe" else ".dll")),
               path] + library_sources
    run = subprocess.run(command, capture_output=True, text=True, timeout=300)
    return run.returncode, run.stdout + run.stderr


class Pages(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.pages = {p: read(os.path.join(ARGS.source, p)) for p in pages(ARGS.source)}
        cls.tagged = []
        for page, text in cls.pages.items():
            for language, tag, line, source in blocks(text):
                if tag == "compiled":
                    cls.tagged.append((page, line, language, source))

    def test_the_readme_and_the_reference_pages_are_there(self):
        self.assertIn("README.md", self.pages)
        reference = [p for p in self.pages if p.startswith("docs" + os.sep)]
        self.assertTrue(reference)
        readme_links = set(LINK.findall(prose(self.pages["README.md"])))
        for page in reference:
            with self.subTest(page=page):
                self.assertIn(page.replace(os.sep, "/"), {l.split("#")[0] for l in readme_links})

    def test_every_relative_link_resolves(self):
        for page, text in self.pages.items():
            here = os.path.dirname(page)
            for target in LINK.findall(prose(text)):
                if re.match(r"^[a-z][a-z0-9+.-]*:", target):
                    continue
                with self.subTest(page=page, link=target):
                    path, _, anchor = target.partition("#")
                    linked = os.path.normpath(os.path.join(here, path)) if path else page
                    self.assertTrue(os.path.exists(os.path.join(ARGS.source, linked)),
                                    "%s links to %s, which does not exist" % (page, linked))
                    if anchor and linked.endswith(".md"):
                        self.assertIn(anchor, anchors(read(os.path.join(ARGS.source, linked))),
                                      "%s links to a heading %s lacks" % (page, linked))

    def test_every_tagged_block_is_of_a_known_language(self):
        for page, line, language, _ in self.tagged:
            with self.subTest(page=page, line=line):
                self.assertIn(language, ("cpp", "python", "csharp"))

    def test_every_cpp_block_tagged_compiled_builds(self):
        cpp = [(p, line, s) for p, line, lang, s in self.tagged if lang == "cpp"]
        self.assertTrue(cpp, "no C++ block is tagged compiled")
        work = tempfile.mkdtemp(prefix="qm-docs-")
        try:
            with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
                runs = [(p, line, pool.submit(compile_cpp, "block%d" % i, s, work))
                        for i, (p, line, s) in enumerate(cpp)]
                for page, line, run in runs:
                    with self.subTest(page=page, line=line):
                        status, output = run.result()
                        self.assertEqual(status, 0, "%s, block of line %d:\n%s" % (page, line, output))
        finally:
            shutil.rmtree(work, ignore_errors=True)

    def test_every_python_block_tagged_compiled_compiles_and_names_the_client(self):
        names = python_client_names()
        for page, line, language, source in self.tagged:
            if language != "python":
                continue
            with self.subTest(page=page, line=line):
                compile(source, "%s:%d" % (page, line), "exec")
                for used in re.findall(r"\bqm\.(\w+)", source):
                    self.assertIn(used, names, "%s, block of line %d" % (page, line))

    def test_every_csharp_block_tagged_compiled_builds(self):
        cs = [(p, line, s) for p, line, lang, s in self.tagged if lang == "csharp"]
        library = os.path.join(ARGS.source, "csharp", "Quillmarigold")
        if not cs:
            self.skipTest("no C# block is tagged compiled")
        if not ARGS.mcs or not os.path.isdir(library):
            self.skipTest("no mcs, or no C# client, to build the C# blocks with")
        sources = csharp_sources(library)
        work = tempfile.mkdtemp(prefix="qm-docs-")
        try:
            for i, (page, line, source) in enumerate(cs):
                with self.subTest(page=page, line=line):
                    status, output = compile_csharp("block%d" % i, source, work, sources)
                    self.assertEqual(status, 0, "%s, block of line %d:\n%s" % (page, line, output))
        finally:
            shutil.rmtree(work, ignore_errors=True)


def listening(port):
    """Whether a TCP socket of this network namespace listens on port."""
    with open("/proc/net/tcp", encoding="ascii") as table:
        rows = [line.split() for line in table.readlines()[1:]]
    return any(row[1].endswith(":%04X" % port) and row[3] == "0A" for row in rows)


class ReadmeGame(unittest.TestCase):
    """The README's first server, and its clients against it."""

    @classmethod
    def setUpClass(cls):
        found = [(lang, s) for lang, tag, _, s in blocks(read(os.path.join(ARGS.source, "README.md")))
                 if tag == "compiled"]
        servers = [s for lang, s in found
                   if lang == "cpp" and ("launch_tcp_server" in s or "qm::server " in s)]
        clients = [s for lang, s in found if lang == "cpp" and "connection::open" in s]
        cls.python = [s for lang, s in found if lang == "python"]
        cls.csharp = [s for lang, s in found if lang == "csharp"]
        assert servers and clients and cls.python, "the README lacks its server or a client"
        # The replies the README's comments say the clients print.
        cls.cpp_reply = re.search(r'//\s*(\{"code".*\})\s*$', clients[0], re.M)
        cls.python_reply = re.search(r"#\s*(\{'code'.*\})\s*$", cls.python[0], re.M)
        assert cls.cpp_reply and cls.python_reply, "the README's clients say not what they print"
        cls.work = tempfile.mkdtemp(prefix="qm-readme-")
        for name, source in (("server", servers[0]), ("client", clients[0])):
            status, output = compile_cpp(name, source, cls.work)
            assert status == 0, output

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def serve(self):
        """Starts the server and waits until it answers discovery and listens for requests; stopped
        at the test's end. It is never probed with a connection, which would wait to be paired."""
        server = subprocess.Popen([os.path.join(self.work, "server")], cwd=self.work)
        self.addCleanup(lambda: (server.send_signal(signal.SIGTERM), server.wait(10)))
        with socket.socket(socket.AF_INET, socket.SOCK_DGRAM) as probe:
            probe.settimeout(0.05)
            for _ in range(200):
                self.assertIsNone(server.poll(), "the server ended at once")
                probe.sendto(b"looking for quillmarigold servers", ("127.0.0.1", 18624))
                try:
                    answered = probe.recv(64) == b"i'm a quillmarigold server"
                except OSError:
                    answered = False
                if answered and listening(18642):
                    return
        self.fail("the server neither answers nor listens")

    def check_output(self, lines, reply, tick):
        self.assertGreaterEqual(len(lines), 2, lines)
        self.assertEqual(lines[0], reply)
        for line in lines[1:]:
            self.assertRegex(line, tick)

    def test_the_cpp_client_moves_and_sees_ticks(self):
        self.serve()
        run = subprocess.run([os.path.join(self.work, "client")], capture_output=True, text=True,
                             timeout=30)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.check_output(run.stdout.splitlines(), self.cpp_reply.group(1),
                          r'^tick \{"tick": \d+, "players": [01]\}$')

    def test_the_csharp_client_moves_and_sees_ticks(self):
        library = os.path.join(ARGS.source, "csharp", "Quillmarigold")
        if not self.csharp or not ARGS.mcs or not ARGS.mono or not os.path.isdir(library):
            self.skipTest("no C# client in the README, or no mcs and mono to run it with")
        status, output = compile_csharp("csharp_client", self.csharp[0], self.work,
                                        csharp_sources(library))
        self.assertEqual(status, 0, output)
        reply = re.search(r'//\s*(\{"code".*\})\s*$', self.csharp[0], re.M)
        self.assertTrue(reply, "the README's C# client says not what it prints")
        self.serve()
        run = subprocess.run([ARGS.mono, os.path.join(self.work, "csharp_client.exe")],
                             capture_output=True, text=True, timeout=60)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.check_output(run.stdout.splitlines(), reply.group(1),
                          r'^tick \{"tick": \d+, "players": [01]\}$')

    def test_the_python_client_moves_and_sees_ticks(self):
        self.serve()
        environment = dict(os.environ, PYTHONPATH=os.path.join(ARGS.source, "python"))
        run = subprocess.run([sys.executable, "-c", self.python[0]], capture_output=True, text=True,
                             timeout=30, env=environment)
        self.assertEqual(run.returncode, 0, run.stderr)
        self.check_output(run.stdout.splitlines(), self.python_reply.group(1),
                          r"^tick \{'tick': \d+, 'players': [01]\}$")


def main():
    global ARGS
    parser = argparse.ArgumentParser()
    parser.add_argument("source")
    parser.add_argument("--cxx", required=True)
    parser.add_argument("--include", required=True)
    parser.add_argument("--library", required=True)
    parser.add_argument("--flag", action="append", default=[])
    parser.add_argument("--mcs", default="")
    parser.add_argument("--mono", default="")
    parser.add_argument("--run", action="store_true")
    ARGS, rest = parser.parse_known_args()
    ARGS.source = os.path.abspath(ARGS.source)
    suite = ReadmeGame if ARGS.run else Pages
    runner = unittest.TextTestRunner(verbosity=2)
    loaded = unittest.defaultTestLoader.loadTestsFromTestCase(suite)
    if rest:
        loaded = unittest.TestSuite(t for t in loaded if any(r in t.id() for r in rest))
    sys.exit(0 if runner.run(loaded).wasSuccessful() else 1)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""Fails when a function of src/ or tools/ returns a std::expected and is not [[nodiscard]].

std::expected is not [[nodiscard]] itself, so a caller that drops one drops a failure without a
word from the compiler, unless the function says [[nodiscard]]. support::Result is [[nodiscard]]
as a class; a function returning it needs nothing more and is not reported. The declarations are
read as clang sees them (clang-query over every translation unit of src/ and tools/, with the
compile commands of a configured build), so an alias (SessionStatus, DnsResult<T>), a member of a
class template and an out-of-class definition count exactly as the compiler counts them. A
definition inherits the attribute of an earlier declaration; a lambda is not reported.

  scripts/check-nodiscard.py BUILD_DIR   check the tree, with BUILD_DIR/compile_commands.json
  scripts/check-nodiscard.py --self-test check the check: it must report exactly the lines of
                                         tests/lint/nodiscard_cases.cpp marked "// reported"
"""

import concurrent.futures
import json
import os
import re
import subprocess
import sys

ROOT = os.path.realpath(os.path.join(os.path.dirname(__file__), ".."))
CLANG_QUERY = "clang-query-19"
CASES = os.path.join(ROOT, "tests", "lint", "nodiscard_cases.cpp")

EXPECTED = 'hasName("::std::expected")'
MATCHER = (
    "functionDecl("
    'isExpansionInFileMatching("{files}"), '
    "unless(isImplicit()), "
    "unless(cxxMethodDecl(ofClass(cxxRecordDecl(isLambda())))), "
    "returns(qualType(hasCanonicalType(anyOf("
    f"hasDeclaration(classTemplateSpecializationDecl({EXPECTED})), "
    f"hasDeclaration(classTemplateDecl({EXPECTED})))))), "
    'unless(hasAttr("attr::WarnUnusedResult"))'
    ').bind("declaration")'
)
BINDS_HERE = re.compile(r'^(/[^:]+):(\d+):\d+: note: "declaration" binds here$')


def regex_literal(text):
    return re.sub(r"([.\[\](){}*+?|^$\\])", r"\\\1", text)


def query(files_regex, sources, compile_args):
    """The (path, line) of every reported declaration in `sources`; raises on a parse error."""
    command = [CLANG_QUERY, "-c", "set output diag", "-c", "set bind-root false",
               "-c", "match " + MATCHER.format(files=files_regex)] + sources + compile_args
    run = subprocess.run(command, capture_output=True, text=True, check=False)
    output = run.stdout + run.stderr
    if run.returncode != 0 or re.search(r": (fatal )?error: ", output):
        raise RuntimeError(f"clang-query failed on {' '.join(sources)}:\n{output}")
    found = set()
    for line in output.splitlines():
        match = BINDS_HERE.match(line)
        if match:
            found.add((os.path.realpath(match.group(1)), int(match.group(2))))
    return found


def source_line(path, number):
    with open(path, encoding="utf-8") as file:
        return file.read().splitlines()[number - 1].strip()


def self_test():
    marked = set()
    with open(CASES, encoding="utf-8") as file:
        for number, line in enumerate(file, start=1):
            if line.rstrip().endswith("// reported"):
                marked.add((CASES, number))
    found = query(regex_literal(CASES), [CASES], ["--", "-std=c++23", "-w"])
    if found == marked:
        print(f"check-nodiscard: self-test passed ({len(marked)} declarations reported)")
        return 0
    for path, number in sorted(found - marked):
        print(f"{path}:{number}: reported, not marked", file=sys.stderr)
    for path, number in sorted(marked - found):
        print(f"{path}:{number}: marked, not reported", file=sys.stderr)
    return 1


def check_tree(build_dir):
    with open(os.path.join(build_dir, "compile_commands.json"), encoding="utf-8") as file:
        commands = json.load(file)
    ours = [os.path.join(ROOT, folder) + os.sep for folder in ("src", "tools")]
    sources = sorted({entry["file"] for entry in commands
                      if any(os.path.realpath(entry["file"]).startswith(f) for f in ours)})
    # Headers of other folders are seen through the build's include views, links into src/.
    views = os.path.join(os.path.realpath(build_dir), "include")
    files_regex = f"^({regex_literal(ROOT)}/(src|tools)|{regex_literal(views)})/"
    found = set()
    with concurrent.futures.ThreadPoolExecutor(max_workers=os.cpu_count() or 1) as pool:
        futures = [pool.submit(query, files_regex, [source], ["-p", build_dir, "--extra-arg=-w"])
                   for source in sources]
        for future in concurrent.futures.as_completed(futures):
            found |= future.result()
    for path, number in sorted(found):
        relative = os.path.relpath(path, ROOT)
        print(f"{relative}:{number}: returns a std::expected and is not [[nodiscard]]: "
              f"{source_line(path, number)}", file=sys.stderr)
    if found:
        return 1
    print(f"check-nodiscard: {len(sources)} translation units, every std::expected is [[nodiscard]]")
    return 0


def main(argv):
    if argv == ["--self-test"]:
        return self_test()
    if len(argv) == 1:
        return check_tree(argv[0])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

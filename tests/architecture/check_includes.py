#!/usr/bin/env python3
"""Checks every #include under src/ against the dependency table of docs/architecture.md.

A library may include its own headers and those of the libraries the table lists for it, and
what those list in turn. Tests (*_test.cc) and their helpers (*_test_support.h) may also include the shared test support.
The DEPENDS list of each quorl_library() in src/*/CMakeLists.txt may name only libraries that
the table allows and that the library's own code (its tests aside) includes. Usage:
check_includes.py SOURCE_DIR; prints each broken rule and exits 1 when there is one.
check_includes.py --self-test SOURCE_DIR runs the checker on small trees that break the rule.
"""
import contextlib
import io
import pathlib
import re
import sys
import tempfile


def read_table(doc):
    """The direct dependencies of each library, from the first code block after the heading."""
    text = doc.read_text(encoding="utf-8")
    section = text.split("## Dependency direction", 1)[1]
    block = section.split("```", 2)[1]
    direct = {}
    order = []
    for line in block.splitlines():
        line = line.strip()
        if not line:
            continue
        if "<-" in line:
            names, uses = (part.strip() for part in line.split("<-", 1))
        else:
            names, uses = line.split(None, 1)[0], ""
        uses = re.sub(r"\(.*?\)", "", uses).strip()
        for name in (n.strip() for n in names.split(",")):
            if uses == "everything above":
                direct[name] = set(order)
            else:
                direct[name] = {u.strip() for u in uses.split(",") if u.strip()}
            order.append(name)
    return direct


def closure(direct):
    allowed = {}
    for name in direct:
        seen, todo = set(), [name]
        while todo:
            current = todo.pop()
            for dep in direct.get(current, ()):
                if dep not in seen:
                    seen.add(dep)
                    todo.append(dep)
        allowed[name] = seen | {name}
    return allowed


def self_test(source):
    """Each row: files to add to a tree with the real table, and whether the check passes."""
    rows = [
        ("own and allowed headers", {"src/schedule/a.cc": '#include "schedule/a.h"\n#include "text/format.h"\n'}, True),
        ("a library above", {"src/text/a.h": '#include "runtime/descriptor.h"\n'}, False),
        ("a sibling", {"src/archive/a.cc": '#include "log/log_record.h"\n'}, False),
        ("server reaching the client", {"src/server/a.cc": '#include "client/client_state.h"\n'}, False),
        ("client, quorld and logs share the protocol", {"src/client/a.cc": '#include "protocol/frame.h"\n',
                                                         "src/server/a.cc": '#include "protocol/byte_reader.h"\n',
                                                         "src/log/a.cc": '#include "protocol/poll_items.h"\n'}, True),
        ("the protocol reaching the client", {"src/protocol/a.cc": '#include "client/connection.h"\n'}, False),
        ("an archive reaching the protocol", {"src/archive/a.cc": '#include "protocol/frame.h"\n'}, False),
        ("test support in a test", {"src/log/a_test.cc": '#include "support/temp_dir.h"\n'}, True),
        ("test support outside a test", {"src/log/a.cc": '#include "support/temp_dir.h"\n'}, False),
        ("a folder missing from the table", {"src/extra/a.cc": "\n"}, False),
        ("system headers", {"src/text/a.cc": "#include <cstdio>\n"}, True),
        ("a link the code uses", {"src/log/CMakeLists.txt": "quorl_library(log DEPENDS runtime)\n",
                                  "src/log/a.cc": '#include "runtime/descriptor.h"\n'}, True),
        ("a link the code does not use", {"src/log/CMakeLists.txt": "quorl_library(log DEPENDS text runtime)\n",
                                          "src/log/a.cc": '#include "runtime/descriptor.h"\n'}, False),
        ("a link only a test uses", {"src/log/CMakeLists.txt": "quorl_library(log DEPENDS runtime)\n",
                                     "src/log/a_test.cc": '#include "runtime/descriptor.h"\n'}, False),
        ("a link the table forbids", {"src/text/CMakeLists.txt": "quorl_library(text DEPENDS runtime)\n",
                                      "src/text/a.cc": '#include "runtime/descriptor.h"\n'}, False),
    ]
    failures = 0
    for what, files, passes in rows:
        with tempfile.TemporaryDirectory() as tree:
            root = pathlib.Path(tree)
            (root / "docs").mkdir()
            (root / "docs" / "architecture.md").write_text(
                (source / "docs" / "architecture.md").read_text(encoding="utf-8"), encoding="utf-8")
            for name, content in files.items():
                (root / name).parent.mkdir(parents=True, exist_ok=True)
                (root / name).write_text(content, encoding="utf-8")
            with contextlib.redirect_stdout(io.StringIO()):
                status = check(root)
            if (status == 0) != passes:
                print(f"{what}: the check {'failed' if passes else 'passed'}")
                failures += 1
    print(f"{len(rows) - failures} of {len(rows)} self-test rows hold")
    return 1 if failures else 0


def main():
    if len(sys.argv) > 2 and sys.argv[1] == "--self-test":
        return self_test(pathlib.Path(sys.argv[2]))
    return check(pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else "."))


def check(root):
    direct = read_table(root / "docs" / "architecture.md")
    allowed = closure(direct)
    include = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
    problems = []
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".h", ".cc"):
            continue
        library = path.relative_to(root / "src").parts[0]
        if library not in allowed:
            problems.append(f"{path.relative_to(root)}: src/{library} is missing from the table")
            continue
        is_test = path.name.endswith(("_test.cc", "_test_support.h"))
        for header in include.findall(path.read_text(encoding="utf-8", errors="replace")):
            first = header.split("/", 1)[0]
            if first == "support" and is_test:
                continue
            if "/" not in header or first not in allowed[library]:
                problems.append(f"{path.relative_to(root)}: includes \"{header}\", which {library} may not use")
    problems += check_links(root, allowed, include)
    for problem in problems:
        print(problem)
    if problems:
        print(f"{len(problems)} include(s) or link(s) break the table in docs/architecture.md")
        return 1
    print(f"every include and link under src/ follows the table ({len(allowed)} libraries)")
    return 0


def check_links(root, allowed, include):
    """Links of quorl_library() that the table forbids or that the library's code never uses."""
    problems = []
    call = re.compile(r"quorl_library\(\s*\w+([^)]*)\)", re.S)
    for cmake in sorted((root / "src").glob("*/CMakeLists.txt")):
        library = cmake.parent.name
        match = call.search(cmake.read_text(encoding="utf-8"))
        if match is None or library not in allowed:
            continue
        words = match.group(1).split()
        depends = words[words.index("DEPENDS") + 1:] if "DEPENDS" in words else []
        if "LIBS" in depends:
            depends = depends[:depends.index("LIBS")]
        used = set()
        for path in cmake.parent.rglob("*"):
            if path.suffix in (".h", ".cc") and not path.name.endswith(("_test.cc", "_test_support.h")):
                text = path.read_text(encoding="utf-8", errors="replace")
                used |= {header.split("/", 1)[0] for header in include.findall(text)}
        where = cmake.relative_to(root)
        for dep in depends:
            if dep not in allowed[library] or dep == library:
                problems.append(f"{where}: links {dep}, which {library} may not use")
            elif dep not in used:
                problems.append(f"{where}: links {dep}, which no code of {library} includes")
    return problems


if __name__ == "__main__":
    sys.exit(main())

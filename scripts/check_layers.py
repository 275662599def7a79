#!/usr/bin/env python3
"""Checks that includes between the folders of src/ follow the layering.

Dependencies point one way, from the line protocol down to the system. Each
folder may include itself and the folders its row of LAYERS names; anything
else (an include of a folder above it, or of one beside it that it has no
business with) is reported with its file and line, and the exit status is 1.

The tools in tools/ (the terminal front end, the demo server) are built on
the daemon from outside: they talk to it over its pipe or over HTTP, so they
may include no folder of src/ at all.

Usage: check_layers.py [SRC_DIR [TOOLS_DIR]]
       (default: the src/ and tools/ beside this script's folder)
"""
import pathlib
import re
import sys

# Folder -> the folders it may include, bottom to top.
LAYERS = {
    "core": set(),
    "sys": {"core"},
    "sql": {"core", "sys"},
    "net": {"core", "sys"},
    "server": {"core", "sys", "net"},
    "download": {"core", "sys", "net"},
    "content": {"core", "sys", "sql", "net", "download"},
    "engine": {"core", "sys", "sql", "net", "server", "download", "content"},
    "platform": {"core", "sys", "net", "download"},
    "launch": {"core", "sys", "net", "server", "download", "platform"},
    "app": {"core", "sys", "sql", "net", "server", "download", "content", "engine",
            "platform", "launch"},
    "bridge": {"core", "sys", "net", "app"},
}
# Files directly in src/ (the entry point) may include every folder.
TOP = "."

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"/]+)/[^"]+"')


def check(src: pathlib.Path) -> list[str]:
    problems = []
    for path in sorted(src.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        rel = path.relative_to(src)
        folder = rel.parts[0] if len(rel.parts) > 1 else TOP
        if folder != TOP and folder not in LAYERS:
            problems.append(f"{rel}: folder '{folder}' has no row in the layering table")
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m:
                continue
            target = m.group(1)
            if target not in LAYERS:
                continue  # not one of ours (a library header with a path)
            if folder == TOP or target == folder or target in LAYERS[folder]:
                continue
            problems.append(f"{rel}:{number}: '{folder}' may not include '{target}' ({line.strip()})")
    return problems


def check_tools(tools: pathlib.Path) -> list[str]:
    problems = []
    if not tools.is_dir():
        return problems
    for path in sorted(tools.rglob("*")):
        if path.suffix not in (".h", ".cpp") or not path.is_file():
            continue
        for number, line in enumerate(path.read_text(errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if m and m.group(1) in LAYERS:
                rel = path.relative_to(tools.parent)
                problems.append(f"{rel}:{number}: tools may not include src/ ({line.strip()})")
    return problems


def main(argv: list[str]) -> int:
    root = pathlib.Path(__file__).resolve().parent.parent
    src = pathlib.Path(argv[1]) if len(argv) > 1 else root / "src"
    tools = pathlib.Path(argv[2]) if len(argv) > 2 else src.parent / "tools"
    problems = check(src) + check_tools(tools)
    for p in problems:
        print(p, file=sys.stderr)
    if problems:
        print(f"layering: {len(problems)} include(s) cross the layering", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

#!/usr/bin/env python3
"""INTEGRATION.md lists every trace line the module can write, with its category.

    check_trace_lines.py SOURCE_ROOT INTEGRATION.md

Every Log(category, "format", ...) in the module's sources (host/, serial/,
link/, points/) must have a row "| CATEGORY | `format` | when |" in the
document's trace table, and every row there must still be written by the
module: a message added, changed or dropped in the code fails this check
until the integrators' document says the same.
"""
import glob
import os
import re
import sys

MODULE_FOLDERS = ("host", "serial", "link", "points")
LOG_CALL = re.compile(r'\bLog\(\s*(\w+)\s*,\s*"((?:[^"\\]|\\.)*)"')
CATEGORY = re.compile(r"constexpr std::uint32_t (kLog\w+) = (\d+);")
ROW = re.compile(r"^\| (\d+) \| `([^`]+)` \| [^|]+ \|$", re.MULTILINE)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    root, document = sys.argv[1], sys.argv[2]

    with open(os.path.join(root, "host", "log.h"), encoding="utf-8") as f:
        categories = dict(CATEGORY.findall(f.read()))
    written = {}
    for folder in MODULE_FOLDERS:
        for path in sorted(glob.glob(os.path.join(root, folder, "*.[ch]*"))):
            with open(path, encoding="utf-8") as f:
                for name, text in LOG_CALL.findall(f.read()):
                    if name not in categories:
                        sys.exit(f"check_trace_lines: unknown category {name} in {path}")
                    written.setdefault(text, set()).add(int(categories[name]))

    with open(document, encoding="utf-8") as f:
        text = f.read()
    start = text.find("\n## Every trace line")
    if start < 0:
        sys.exit("check_trace_lines: the document has no section '## Every trace line'")
    end = text.find("\n## ", start + 1)
    section = text[start : end if end >= 0 else len(text)]
    listed = {}
    for category, message in ROW.findall(section):
        listed.setdefault(message, set()).add(int(category))

    problems = []
    for text, cats in sorted(written.items()):
        if text not in listed:
            problems.append(f"not in the document: {sorted(cats)} {text}")
        elif listed[text] != cats:
            problems.append(f"category {sorted(listed[text])} in the document, {sorted(cats)} in the code: {text}")
    for text in sorted(set(listed) - set(written)):
        problems.append(f"in the document, written nowhere: {text}")

    if not written:
        problems.append("no Log calls found: wrong source root?")
    for problem in problems:
        print("FAIL: " + problem)
    if problems:
        return 1
    print(f"check_trace_lines: all {len(written)} messages are listed with their categories")
    return 0


if __name__ == "__main__":
    sys.exit(main())

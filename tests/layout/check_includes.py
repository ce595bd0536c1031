#!/usr/bin/env python3
"""Checks the direction of includes between the folders of src/.

Calls run downwards: the service on top, the runners below it, the GGUF runtime and its
common layer below them, then the utilities the runners share, then the ggml adapter; the
two older tensor libraries stand alone. A file may include headers of its own folder and of
the folders below it, never of one above.

    check_includes.py SRC_DIR      checks the tree, prints every include that runs upwards
    check_includes.py --self-test  shows that an upward include is caught
"""
import os
import re
import sys
import tempfile

# folder -> folders its files may include (besides their own)
ALLOWED = {
    "service": {"runners", "runtime", "common", "support", "backend", "tensor"},
    "runners": {"runtime", "common", "support", "backend", "tensor"},
    "common": {"runtime", "support", "backend"},
    "runtime": {"support", "backend"},
    "support": {"backend"},
    "backend": set(),
    "tensor": set(),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)


def top_folder(src, path):
    rel = os.path.relpath(path, src)
    return rel.split(os.sep, 1)[0] if os.sep in rel else None


def violations(src):
    found = []
    for root, _, files in os.walk(src):
        for name in sorted(files):
            if not name.endswith((".h", ".hpp", ".c", ".cc", ".cpp", ".cu", ".cuh")):
                continue
            path = os.path.join(root, name)
            mine = top_folder(src, path)
            if mine not in ALLOWED:
                continue
            with open(path, encoding="utf-8", errors="replace") as f:
                text = f.read()
            for m in INCLUDE.finditer(text):
                inc = m.group(1)
                # a path beside the file first, then one from src/; anything else is outside
                target = None
                for base in (root, src):
                    cand = os.path.normpath(os.path.join(base, inc))
                    if os.path.isfile(cand):
                        target = cand
                        break
                if target is None or not target.startswith(os.path.abspath(src) + os.sep):
                    continue
                theirs = top_folder(src, target)
                if theirs is None or theirs == mine or theirs in ALLOWED[mine]:
                    continue
                line = text.count("\n", 0, m.start()) + 1
                found.append("%s:%d: includes %s (%s/ may not include %s/)"
                             % (os.path.relpath(path, src), line, inc, mine, theirs))
    return found


def self_test():
    with tempfile.TemporaryDirectory() as tmp:
        src = os.path.join(tmp, "src")
        for folder in ("service", "runners/v3", "support"):
            os.makedirs(os.path.join(src, folder))
        open(os.path.join(src, "service", "format.h"), "w").write("#pragma once\n")
        open(os.path.join(src, "support", "ok.h"), "w").write("#pragma once\n")
        open(os.path.join(src, "runners", "v3", "a.h"), "w").write(
            '#include "support/ok.h"\n#include "service/format.h"\n')
        bad = violations(src)
        if len(bad) != 1 or "runners/v3/a.h:2" not in bad[0]:
            print("self-test: the upward include was not reported as expected: %r" % bad)
            return 1
        os.remove(os.path.join(src, "runners", "v3", "a.h"))
        if violations(src):
            print("self-test: a clean tree was reported")
            return 1
    print("self-test: ok")
    return 0


def main(argv):
    if len(argv) == 2 and argv[1] == "--self-test":
        return self_test()
    if len(argv) != 2:
        print(__doc__)
        return 2
    src = os.path.abspath(argv[1])
    bad = violations(src)
    for v in bad:
        print(v)
    print("%d include(s) running upwards" % len(bad))
    return 1 if bad else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))

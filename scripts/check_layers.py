#!/usr/bin/env python3
"""The layer check: a library includes and links only libraries below it.

Reads every #include "libX/..." (or <libX/...>) of the files under src/lib/libY/ and the
target_link_libraries of each src/lib/libY/CMakeLists.txt, and fails naming
the file and line of every reference to a library above libY. ARCHITECTURE.md
explains the layers; this table is the one that counts.

    scripts/check_layers.py [ROOT]    (ROOT: the project's top directory)

Exit status: 0 clean, 1 a violation or an unknown library, 2 bad usage.
"""
import os
import re
import sys

# The libraries from the bottom to the top (directory names under src/lib).
LAYERS = [
    "libaff4",   # AFF4 image reader, a shared library loaded at run time
    "liblog",    # the logger's core
    "libpal",    # platform layer
    "libconf",   # ini configuration
    "libbsv",    # binary log records
    "libbsvf",   # capture files of binary log records
    "liblogout", # the logger's outputs and ini set-up
    "libpack",   # block packing
    "libjob",    # hash and count jobs, read cache
    "libcrypt",  # block ciphers
    "libpwd",    # login keys and password forms
    "libvdi",    # VDI reader
    "libvmdk",   # stream-optimized VMDK writer
    "libkxcli",  # client configuration: sessions, aliases, proxy file path
    "libnet",    # sockets with deadlines, proxies, channels
    "libssl",    # TLS client
    "libkxsd",   # remote storage client
    "libkxz",    # compressed image
    "libimgcheck",  # image formats by content, their checks and readers
    "libblock",  # device interface, driver registry, drivers
    "libpart",   # partition-table readers
    "libkxi",    # cache image
    "libdd",     # copy engine
]

# References upward that stand for now, each with its reason and the files
# that make it: (library, the library above it that it uses) -> (reason,
# files). A file's entry covers its includes of that library, a
# CMakeLists.txt's its link; any other file of the library that reaches up
# is reported, so no new back-reference comes in unseen.
ALLOWED_UPWARD = {
    ('libblock', 'libpart'): (
        "the open asks the partition readers for a volume's window, and the readers read the "
        "whole device through the block layer",
        [
            "src/lib/libblock/CMakeLists.txt",
            "src/lib/libblock/bd_open.cpp",
        ],
    ),
    ('libblock', 'libkxi'): (
        "the cache-image driver (drivers/bd_kxi.cpp) and BLOCK_GET_CACHE_NAME reach the cache "
        "image, which opens its base device through the block layer",
        [
            "src/lib/libblock/CMakeLists.txt",
            "src/lib/libblock/bd_io.cpp",
            "src/lib/libblock/drivers/bd_kxi.cpp",
        ],
    ),
}

SOURCE_EXTS = (".h", ".hpp", ".hh", ".c", ".cc", ".cpp", ".cxx", ".inc")
# Both forms: "libX/..." and <libX/...>. A bracketed name of no library of
# the table is a system header and is let be.
INCLUDE_RE = re.compile(r'^\s*#\s*include\s*(["<])(lib[A-Za-z0-9_]+)/')
ADD_LIBRARY_RE = re.compile(r'\badd_library\s*\(\s*([A-Za-z0-9_.+-]+)')
LINK_RE = re.compile(r'\btarget_link_libraries\s*\(', re.I)


def strip_cmake_comment(line):
    # A '#' outside a quoted text starts a comment.
    out, quoted = [], False
    for ch in line:
        if ch == '"':
            quoted = not quoted
        elif ch == "#" and not quoted:
            break
        out.append(ch)
    return "".join(out)


def library_dirs(lib_root):
    return sorted(d for d in os.listdir(lib_root)
                  if d.startswith("lib") and os.path.isdir(os.path.join(lib_root, d)))


def cmake_targets(lib_root, libs):
    """Target name -> library directory, from each add_library."""
    targets = {}
    for lib in libs:
        path = os.path.join(lib_root, lib, "CMakeLists.txt")
        if not os.path.isfile(path):
            continue
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                m = ADD_LIBRARY_RE.search(strip_cmake_comment(line))
                if m:
                    targets[m.group(1)] = lib
    return targets


def link_refs(path):
    """(line, target) for every word inside a target_link_libraries call."""
    with open(path, encoding="utf-8", errors="replace") as f:
        lines = [strip_cmake_comment(l) for l in f]
    refs = []
    inside = False
    for no, line in enumerate(lines, 1):
        rest = line
        if not inside:
            m = LINK_RE.search(rest)
            if not m:
                continue
            rest = rest[m.end():]
            inside = True
            first = True
        else:
            first = False
        end = rest.find(")")
        body = rest if end < 0 else rest[:end]
        words = body.split()
        if first and words:
            words = words[1:]  # the target being linked
        refs.extend((no, w) for w in words)
        if end >= 0:
            inside = False
    return refs


def check(root):
    lib_root = os.path.join(root, "src", "lib")
    if not os.path.isdir(lib_root):
        print(f"check_layers: no directory {lib_root}", file=sys.stderr)
        return 2
    rank = {lib: i for i, lib in enumerate(LAYERS)}
    libs = library_dirs(lib_root)
    problems = []
    used_allowances = set()  # (library, library above, file)

    for lib in libs:
        if lib not in rank:
            problems.append(f"src/lib/{lib}: library missing from the layer table of scripts/check_layers.py")

    def judge(rel, where, lib, other, what):
        if other == lib or lib not in rank:
            return
        if other not in rank:
            problems.append(f"{where}: {lib} {what} {other}, which is not in the layer table")
            return
        if rank[other] < rank[lib]:
            return
        allowed = ALLOWED_UPWARD.get((lib, other))
        if allowed and rel in allowed[1]:
            used_allowances.add((lib, other, rel))
            return
        problems.append(f"{where}: {lib} {what} {other}, which is above it")

    for lib in libs:
        top = os.path.join(lib_root, lib)
        for dirpath, dirnames, filenames in os.walk(top):
            dirnames.sort()
            for name in sorted(filenames):
                if not name.endswith(SOURCE_EXTS):
                    continue
                path = os.path.join(dirpath, name)
                rel = os.path.relpath(path, root)
                with open(path, encoding="utf-8", errors="replace") as f:
                    for no, line in enumerate(f, 1):
                        m = INCLUDE_RE.match(line)
                        if m and (m.group(1) == '"' or m.group(2) in LAYERS):
                            judge(rel, f"{rel}:{no}", lib, m.group(2), "includes")

    targets = cmake_targets(lib_root, libs)
    for lib in libs:
        path = os.path.join(lib_root, lib, "CMakeLists.txt")
        if not os.path.isfile(path):
            continue
        rel = os.path.relpath(path, root)
        for no, word in link_refs(path):
            if word in targets:
                judge(rel, f"{rel}:{no}", lib, targets[word], "links")

    for (lib, other), (_, files) in sorted(ALLOWED_UPWARD.items()):
        if lib not in libs or other not in libs:
            continue
        for rel in files:
            if (lib, other, rel) not in used_allowances and os.path.isfile(os.path.join(root, rel)):
                print(f"check_layers: note: {rel} no longer uses {other}: "
                      f"remove it from ALLOWED_UPWARD", file=sys.stderr)

    for p in problems:
        print(p)
    if problems:
        print(f"check_layers: {len(problems)} reference(s) against the layer order "
              f"(a library includes and links only libraries below it)", file=sys.stderr)
        return 1
    return 0


def main(argv):
    if len(argv) > 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    root = argv[1] if len(argv) == 2 else os.path.join(os.path.dirname(os.path.abspath(__file__)), "..")
    return check(os.path.abspath(root))


if __name__ == "__main__":
    sys.exit(main(sys.argv))

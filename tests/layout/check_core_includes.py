#!/usr/bin/python3
"""Fails when a file of the portable core includes a toolkit or operating-system
header, or picks a platform with the preprocessor.

The core is every folder under src/ except src/platform's backend folders (and
the build machine's generators in src/config/tools); src/platform's own headers
are the interface the backends implement, so they count as core too. Anything
the core includes must be the C++ standard library, ISO C, or one of the
portable libraries listed here; a platform need goes behind src/platform.

Usage: check_core_includes.py <source root>
"""
import pathlib
import re
import sys

# Portable libraries the core may use, by include prefix.
PORTABLE_LIBRARIES = (
    "boost/", "nlohmann/", "spdlog/", "fmt/", "brotli/", "sodium.h", "curl/", "archive.h", "archive_entry.h",
)
# ISO C headers; their <cxxx> forms are standard C++ headers anyway.
ISO_C = {
    "assert.h", "ctype.h", "errno.h", "float.h", "inttypes.h", "limits.h", "locale.h", "math.h", "setjmp.h",
    "signal.h", "stdarg.h", "stddef.h", "stdint.h", "stdio.h", "stdlib.h", "string.h", "time.h", "wchar.h",
}
# Core files that still reach the operating system directly, each on its way
# behind the platform interface. The list only shrinks: a file named here that
# is clean fails the check too, so it is struck off when it gets there.
KNOWN_OFFENDERS = {
    "src/server/log_file.cpp",
}

INCLUDE = re.compile(r'^\s*#\s*include\s*<([^>]+)>', re.M)
PLATFORM_CONDITION = re.compile(
    r'^\s*#\s*(?:el)?if.*\b(_WIN32|_WIN64|__linux__|__unix__|__APPLE__|_MSC_VER|__MINGW\w*|__GLIBC__)\b', re.M)


def allowed(header: str) -> bool:
    if header.startswith(PORTABLE_LIBRARIES):
        return True
    if "/" in header:
        return False
    return "." not in header or header in ISO_C


def core_files(root: pathlib.Path):
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".in"):
            continue
        relative = path.relative_to(root).as_posix()
        parts = relative.split("/")
        if parts[1] == "platform" and len(parts) > 3:
            continue  # a backend
        if relative.startswith("src/config/tools/"):
            continue  # runs on the build machine only
        yield relative, path


def main() -> int:
    root = pathlib.Path(sys.argv[1]).resolve()
    faults = []
    offending = set()
    for relative, path in core_files(root):
        text = path.read_text(encoding="utf-8")
        found = [f"includes <{header}>" for header in INCLUDE.findall(text) if not allowed(header)]
        found += [f"chooses a platform with {name}" for name in PLATFORM_CONDITION.findall(text)]
        if not found:
            continue
        offending.add(relative)
        if relative not in KNOWN_OFFENDERS:
            faults += [f"{relative} {what}" for what in found]
    for relative in sorted(KNOWN_OFFENDERS - offending):
        faults.append(f"{relative} is clean now: strike it off KNOWN_OFFENDERS")
    for fault in faults:
        print(fault)
    if not faults:
        print(f"core clean apart from {len(offending)} known file(s): {', '.join(sorted(offending))}")
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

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
    for relative, path in core_files(root):
        text = path.read_text(encoding="utf-8")
        found = [f"includes <{header}>" for header in INCLUDE.findall(text) if not allowed(header)]
        found += [f"chooses a platform with {name}" for name in PLATFORM_CONDITION.findall(text)]
        faults += [f"{relative} {what}" for what in found]
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

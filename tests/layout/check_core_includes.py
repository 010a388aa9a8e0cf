#!/usr/bin/python3
"""Fails when the portable core leans on a platform or when its folders lean
the wrong way.

The core is every folder under src/ except src/platform's backend folders (and
the build machine's generators in src/config/tools); src/platform's own headers
are the interface the backends implement, so they count as core too.

- Anything the core includes must be the C++ standard library, ISO C, or one of
  the portable libraries listed here; a platform need goes behind src/platform.
- The core picks no platform: not with the preprocessor, not at run time by
  asking which system it was built for.
- No core library compiles a backend's source (every CMakeLists.txt and
  .cmake file outside src/platform).
- Each core folder has a rank and includes only folders of a lower one; a
  backend folder includes the core and itself. So the folders form no circle.
  "a -> b" below says that file a includes folder b against that order. The
  arrows that still point the wrong way are listed in KNOWN_DEBTS, each to be
  paid off; one that is paid and still listed fails too.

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
OWN_INCLUDE = re.compile(r'^\s*#\s*include\s*"([^"]+)"', re.M)
PLATFORM_CONDITION = re.compile(
    r'^\s*#\s*(?:el)?if.*\b(_WIN32|_WIN64|__linux__|__unix__|__APPLE__|_MSC_VER|__MINGW\w*|__GLIBC__)\b', re.M)
# Asking at run time which system this is, to decide something by it.
RUN_TIME_PLATFORM = re.compile(r'\bbuild_target\(\)\s*(?:\.|==|!=)')
BACKEND_SOURCE = re.compile(r'platform/(?!\$)[\w.-]+/[\w.-]+\.(?:cpp|c)\b')

# Who may include whom: a folder includes its own files and those of folders
# of a lower rank. The ground floor first.
RANKS = {
    "config": 0,     # settings, packaged content, the gateway's address: plain values
    "platform": 1,   # what the backends implement: the operating system, the desktop
    "server": 2,     # the server's own rules: output, log file, exit codes, PATH
    "updater": 2,
    "shell": 3,      # the application's handles and lifecycle
    "readiness": 4,
    "bridge": 4,
    "app": 5,        # the assembly
}

# Arrows that still point upward or sideways, as "file -> folder", with what
# pays them off.
KNOWN_DEBTS = {
    # One error type at the seam, below the shell: then the interfaces need not include it.
    "src/platform/process.hpp -> shell",
    "src/platform/runtime.hpp -> shell",
    # The main job's supervision of the server belongs with its assembly in app.
    "src/server/sidecar.cpp -> readiness",
    "src/server/sidecar.cpp -> shell",
    # The command line of the process, read the Linux way, is the OS layer's, not the desktop's.
    "src/platform/gtk/runtime_gtk.cpp -> platform/posix",
    "src/platform/gtk/single_instance.cpp -> platform/posix",
    # The operating system's services pick their path style where they are built.
    "src/server/log_file.cpp picks a platform at run time",
    "src/server/sidecar.cpp picks a platform at run time",
    # The update transport's platform halves belong to platform libraries.
    "src/updater/CMakeLists.txt compiles platform/win32/transport_winhttp.cpp",
    "src/updater/CMakeLists.txt compiles platform/win32/setup_handover_win32.cpp",
}


def allowed(header: str) -> bool:
    if header.startswith(PORTABLE_LIBRARIES):
        return True
    if "/" in header:
        return False
    return "." not in header or header in ISO_C


def folder_of(path: str) -> str:
    """The folder a path below src/ belongs to: "shell", "platform" (its own
    headers) or "platform/gtk" (a backend)."""
    parts = path.split("/")
    if parts[0] == "platform" and len(parts) > 2:
        return "platform/" + parts[1]
    return parts[0]


def is_backend(folder: str) -> bool:
    return folder.startswith("platform/")


def source_files(root: pathlib.Path):
    for path in sorted((root / "src").rglob("*")):
        if path.suffix not in (".cpp", ".hpp", ".h", ".in"):
            continue
        relative = path.relative_to(root).as_posix()
        if relative.startswith("src/config/tools/"):
            continue  # runs on the build machine only
        yield relative, path


def include_faults(relative: str, text: str):
    folder = folder_of(relative[len("src/"):])
    for header in OWN_INCLUDE.findall(text):
        if "/" not in header:
            continue
        target = folder_of(header)
        if target == folder or target not in RANKS and not is_backend(target):
            continue
        if is_backend(folder):
            if is_backend(target):
                yield f"{relative} -> {target}"
            continue
        if folder not in RANKS:
            yield f"{relative} is in a folder without a rank"
            return
        if is_backend(target) or RANKS[target] >= RANKS[folder]:
            yield f"{relative} -> {target}"


def build_faults(root: pathlib.Path):
    for path in sorted((root / "src").rglob("*")):
        if path.name != "CMakeLists.txt" and path.suffix != ".cmake":
            continue
        relative = path.relative_to(root).as_posix()
        if relative.startswith("src/platform/"):
            continue
        for source in sorted(set(BACKEND_SOURCE.findall(path.read_text(encoding="utf-8")))):
            yield f"{relative} compiles {source}"


def main() -> int:
    root = pathlib.Path(sys.argv[1]).resolve()
    faults = []
    arrows = set()
    for relative, path in source_files(root):
        text = path.read_text(encoding="utf-8")
        arrows.update(include_faults(relative, text))
        if is_backend(folder_of(relative[len("src/"):])):
            continue
        found = [f"includes <{header}>" for header in INCLUDE.findall(text) if not allowed(header)]
        found += [f"chooses a platform with {name}" for name in PLATFORM_CONDITION.findall(text)]
        faults += [f"{relative} {what}" for what in found]
        if RUN_TIME_PLATFORM.search(text):
            arrows.add(f"{relative} picks a platform at run time")
    arrows.update(build_faults(root))
    faults += sorted(arrows - KNOWN_DEBTS)
    faults += [f"{debt}: paid off, so no longer a known debt" for debt in sorted(KNOWN_DEBTS - arrows)]
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())

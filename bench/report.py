"""The short table the benchmarks print."""

import datetime
import os
import platform


def _value(value, unit):
    if unit.startswith("s"):
        return f"{value:.3f} s"
    return f"{value:,.0f}/s"


def print_table(rows, details=True):
    """rows: (what, orvanta, reference, ratio, unit, detail)."""
    header = ("benchmark", "orvanta", "reference", "orvanta/ref")
    lines = [header] + [(what, _value(mine, unit), _value(ref, unit), f"{ratio:.2f}")
                        for what, mine, ref, ratio, unit, _ in rows]
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for n, line in enumerate(lines):
        print(f"{line[0]:<{widths[0]}}  " + "  ".join(f"{cell:>{widths[i + 1]}}" for i, cell in
                                                      enumerate(line[1:])))
        if n == 0:
            print("  ".join("-" * w for w in widths))
    if details:
        for what, *_, detail in rows:
            print(f"  {what}: {detail}")


def machine():
    cpu = platform.processor() or platform.machine()
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return f"{datetime.date.today().isoformat()}, {os.cpu_count()} cores ({cpu}), {platform.system()} {platform.release()}"

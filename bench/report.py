"""The table the benchmarks print, and the same as JSON."""

import datetime
import json
import os
import platform


def _value(value, unit):
    if value is None or value != value:
        return "-"
    if unit == "s":
        return f"{value * 1000:.1f} ms"
    if unit == "MiB":
        return f"{value:.1f} MiB"
    if unit == "lines/s":
        return f"{value:,.0f}/s"
    if unit == "/s":
        return f"{value:.2f}/s"
    return f"{value:g} {unit}"


def _verdict(row):
    if not row["goal"]:
        return ""
    return f"{row['goal']}: " + {True: "met", False: "MISSED", None: "-"}[row["met"]]


def print_table(rows, details=True):
    header = ("benchmark", "orvanta", "reference", "ratio", "goal")
    lines = [header] + [(r["what"], _value(r["orvanta"], r["unit"]), _value(r["reference"], r["unit"]),
                         "-" if r["ratio"] is None else f"{r['ratio']:.2f}", _verdict(r)) for r in rows]
    widths = [max(len(line[i]) for line in lines) for i in range(len(header))]
    for n, line in enumerate(lines):
        print(f"{line[0]:<{widths[0]}}  " + "  ".join(f"{cell:>{widths[i + 1]}}" for i, cell in
                                                      enumerate(line[1:-1])) + f"  {line[-1]}")
        if n == 0:
            print("  ".join("-" * w for w in widths))
    if details:
        print()
        for row in rows:
            if row["detail"]:
                print(f"  {row['what']}: {row['detail']}")


def write_json(path, rows, settings):
    os.makedirs(os.path.dirname(os.path.abspath(path)), exist_ok=True)
    with open(path, "w") as out:
        json.dump({"machine": machine(), "settings": settings, "results": rows}, out, indent=2)
        out.write("\n")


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
    try:
        load = " ".join(f"{x:.2f}" for x in os.getloadavg())
    except OSError:
        load = "?"
    return (f"{datetime.datetime.now().isoformat(timespec='minutes')}, {os.cpu_count()} cores ({cpu}), "
            f"{platform.system()} {platform.release()}, load average at the end {load}")

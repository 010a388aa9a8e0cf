"""Runs the benchmarks and prints one table; writes the same as JSON
(scripts/bench calls this).

    /usr/bin/python3 bench/run_all.py [--runs N] [--idle-runs N] [--log-runs N]
                                      [--lines N] [--only lifecycle|log] [--json PATH]
"""

import argparse
import sys
import time

import common
import lifecycle
import log_throughput
import report


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=10, help="launches of each for start-up, memory, second "
                                                               "launch and exit (default 10)")
    parser.add_argument("--idle-runs", type=int, default=3, help="of those, how many measure idle wake-ups "
                                                                 "for 10 s (default 3)")
    parser.add_argument("--log-runs", type=int, default=5, help="log throughput launches of each (default 5)")
    parser.add_argument("--lines", type=int, default=2_000_000, help="lines the server prints (default 2000000)")
    parser.add_argument("--only", choices=("lifecycle", "log"), help="run one benchmark only")
    parser.add_argument("--json", default=f"{common.BUILD}/bench-results.json", help="where the JSON goes")
    args = parser.parse_args()

    began = time.monotonic()
    rows = []
    if args.only in (None, "lifecycle"):
        common.log("bench: start-up, memory, idle, second launch, exit ...")
        rows += lifecycle.rows(lifecycle.measure(args.runs, min(args.idle_runs, args.runs)))
    if args.only in (None, "log"):
        common.log(f"bench: log throughput, {args.lines:,} lines ...")
        rows += log_throughput.rows(log_throughput.measure(args.log_runs, args.lines), args.lines)
    print(report.machine())
    print()
    report.print_table(rows)
    settings = dict(vars(args), build=common.BUILD, minutes=round((time.monotonic() - began) / 60, 1))
    report.write_json(args.json, rows, settings)
    print(f"\nJSON: {args.json}")


if __name__ == "__main__":
    sys.exit(main())

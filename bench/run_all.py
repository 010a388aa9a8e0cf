"""Runs every benchmark and prints one table (bench/run calls this).

    /usr/bin/python3 bench/run_all.py [--runs N] [--log-runs N] [--lines N]
"""

import argparse
import sys

import log_throughput
import report
import startup


def main():
    parser = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("--runs", type=int, default=7, help="start-up launches of each (default 7)")
    parser.add_argument("--log-runs", type=int, default=7, help="log throughput launches of each (default 7)")
    parser.add_argument("--lines", type=int, default=200000, help="lines the server prints (default 200000)")
    args = parser.parse_args()
    rows = startup.rows(startup.measure(args.runs))
    rows += log_throughput.rows(log_throughput.measure(args.log_runs, args.lines), args.lines)
    print(report.machine())
    report.print_table(rows)


if __name__ == "__main__":
    sys.exit(main())

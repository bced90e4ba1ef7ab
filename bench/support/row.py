#!/usr/bin/env python3
"""One row of the performance table for the shell benches, in the form
bench/support/TableRow.h prints: the figure as the median of its runs with
their range, its anchor or floor the same way, and the ratio of the medians.

  row.py FIGURE UNIT TARGET MEASURED [ANCHOR_NAME ANCHOR] [DECIMALS]

MEASURED and ANCHOR are space-separated lists of numbers (ANCHOR may be
empty, then ANCHOR_NAME stands alone)."""
import sys


def spread(values, unit, decimals):
    if not values:
        return "failed"
    v = sorted(values)
    return "%.*f %s (%.*f–%.*f)" % (decimals, v[len(v) // 2], unit, decimals, v[0], decimals, v[-1])


def main(argv):
    figure, unit, target, measured = argv[1:5]
    anchor_name = argv[5] if len(argv) > 5 else "–"
    anchor = argv[6] if len(argv) > 6 else ""
    decimals = int(argv[7]) if len(argv) > 7 else 3
    m = [float(x) for x in measured.split()]
    a = [float(x) for x in anchor.split()]
    ratio = "–"
    if m and a and sorted(a)[len(a) // 2] > 0:
        ratio = "%.2f" % (sorted(m)[len(m) // 2] / sorted(a)[len(a) // 2])
    anchor_text = anchor_name + (" " + spread(a, unit, decimals) if a else "")
    print("| %s | %s | %s | %s | %s |" % (figure, spread(m, unit, decimals), anchor_text, ratio, target))


if __name__ == "__main__":
    main(sys.argv)

#!/usr/bin/python3
"""Markdown tables of validation/results/matrix-beta.csv beside the default proposal's ESS share:
the default with the mirrored kernels (validation/results/grid-posterior-mirrored.csv) and the previous one, without the
mirrored kernels (grid-posterior-wishart.csv). First a summary by kind of cell (cells at the 5%
ESS target, median ESS share), then one row per cell: Kish ESS as % of the draws per rule, and
k-hat and the largest weight's share of the best rule.

    validation/matrix_beta/table.py [--beta validation/results/matrix-beta.csv]
"""
import argparse
import csv
import os
import statistics

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "..", "results")
RULES = ("prior,mode-flat,pilot-iso,adaptive,adaptive-mle,mix-prior-adaptive-mle,from-default,"
         "mix-prior-from-default")


def load_default(path):
    with open(path) as f:
        return {row["cell"]: float(row["ess_share"]) if row["ess_share"] else 0.0
                for row in csv.DictReader(f)}


def parse(cell):
    r, J, q, h = cell.split("-")
    return int(r[1:]), int(J[1:]), int(q[1:]), float(h[1:])


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--beta", default=os.path.join(RESULTS, "matrix-beta.csv"))
    ap.add_argument("--default", default=os.path.join(RESULTS, "grid-posterior-mirrored.csv"))
    ap.add_argument("--previous", default=os.path.join(RESULTS, "grid-posterior-wishart.csv"))
    ap.add_argument("--rules", default=RULES)
    ap.add_argument("--main", default="adaptive-mle", help="the rule summarized")
    args = ap.parse_args()
    rules = args.rules.split(",")
    current, previous = load_default(args.default), load_default(args.previous)
    cells, order = {}, []
    with open(args.beta) as f:
        for row in csv.DictReader(f):
            if row["cell"] not in cells:
                cells[row["cell"]] = {}
                order.append(row["cell"])
            cells[row["cell"]][row["rule"]] = row
    ess = lambda c, rule: float(cells[c][rule]["ess_share"]) if rule in cells[c] else 0.0

    def summary(name, sel):
        cs = [c for c in order if sel(parse(c))]
        cols = [[previous.get(c, 0.0) for c in cs], [current.get(c, 0.0) for c in cs],
                [ess(c, args.main) for c in cs],
                [max(current.get(c, 0.0), ess(c, args.main), ess(c, "from-default")) for c in cs]]
        print(f"| {name} | {len(cs)} | " + " | ".join(
            f"{sum(x >= 0.05 for x in v)} ({100 * statistics.median(v):.2f}%)" for v in cols) + " |")

    print("Cells at the 5% ESS target (median ESS share):\n")
    print(f"| cells | n | previous default | current default | matrix Beta {args.main} | "
          f"best of current, {args.main}, from-default |")
    print("|---|---|---|---|---|---|")
    summary("all measured", lambda p: True)
    for J in (5, 10, 30):
        summary(f"J = {J}, h = 0", lambda p, J=J: p[1] == J and p[3] == 0)
        summary(f"J = {J}, h = 1", lambda p, J=J: p[1] == J and p[3] == 1)
        summary(f"J = {J}, h = 30, 1000", lambda p, J=J: p[1] == J and p[3] >= 30)
    for J in (100, 300):
        summary(f"J = {J}, h = 0", lambda p, J=J: p[1] == J)
    summary("r = 6..8, J = 5, 10", lambda p: p[0] >= 6 and p[1] in (5, 10))
    summary("r = 6..8, J = 5, 10, h <= 1", lambda p: p[0] >= 6 and p[1] in (5, 10) and p[3] <= 1)
    summary("r = 5..8, h = 0 (every J)", lambda p: p[3] == 0)

    print("\nPer cell (Kish ESS as % of 10,000 draws):\n")
    print("| cell | previous default | current default | " + " | ".join(rules) +
          " | best rule: k-hat, largest weight |")
    print("|---" * (len(rules) + 4) + "|")
    for c in order:
        vals = [ess(c, r) for r in rules]
        best_rule = rules[vals.index(max(vals))]
        b = cells[c][best_rule]
        print(f"| {c} | {100 * previous.get(c, 0.0):.2f}% | {100 * current.get(c, 0.0):.2f}% | " +
              " | ".join(f"{100 * v:.2f}%" for v in vals) +
              f" | {best_rule}: {float(b['khat']):.2f}, {100 * float(b['max_share']):.2g}% |")


if __name__ == "__main__":
    main()

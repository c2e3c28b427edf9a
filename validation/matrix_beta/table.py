#!/usr/bin/python3
"""Markdown table of validation/results/matrix-beta.csv beside the default proposal's ESS share
(validation/results/grid-posterior.csv): one row per cell, Kish ESS as % of the draws per rule,
k-hat and the largest weight's share of the best rule; then a summary by J and heterogeneity.

    validation/matrix_beta/table.py [--beta validation/results/matrix-beta.csv] \
        [--default validation/results/grid-posterior.csv]
"""
import argparse
import csv
import os
import statistics

HERE = os.path.dirname(os.path.abspath(__file__))
RESULTS = os.path.join(HERE, "..", "results")


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("--beta", default=os.path.join(RESULTS, "matrix-beta.csv"))
    ap.add_argument("--default", default=os.path.join(RESULTS, "grid-posterior.csv"))
    ap.add_argument("--rules", default="prior,mode-flat,mode-tight,pilot-iso,adaptive,mix-prior-adaptive,from-default,mix-prior-from-default")
    ap.add_argument("--main", default="adaptive-mle", help="the rule summarized by J and h")
    args = ap.parse_args()
    rules = args.rules.split(",")
    default = {}
    with open(args.default) as f:
        for row in csv.DictReader(f):
            if row["ess_share"]:
                default[row["cell"]] = float(row["ess_share"])
    cells, order = {}, []
    with open(args.beta) as f:
        for row in csv.DictReader(f):
            if row["cell"] not in cells:
                cells[row["cell"]] = {}
                order.append(row["cell"])
            cells[row["cell"]][row["rule"]] = row
    print("| cell | default | " + " | ".join(rules) + " | best rule: k-hat, largest weight | best / default |")
    print("|---" * (len(rules) + 4) + "|")
    ratios = {}
    for c in order:
        d = default.get(c)
        vals = [float(cells[c][r]["ess_share"]) if r in cells[c] else float("nan") for r in rules]
        if not any(v == v for v in vals):
            continue
        best = max(v for v in vals if v == v)
        best_rule = rules[vals.index(best)]
        kh = f'{best_rule}: {float(cells[c][best_rule]["khat"]):.2f}, ' \
             f'{100 * float(cells[c][best_rule]["max_share"]):.2g}%'
        ratio = best / d if d else float("nan")
        ratios[c] = (d or 0.0, best)
        print(f"| {c} | {100 * d:.2f}% | " if d is not None else f"| {c} | – | ", end="")
        print(" | ".join(f"{100 * v:.2f}%" for v in vals) + f" | {kh} | {ratio:.3g} |")
    print()
    # One rule as a host would run it, beside the default, and the better of the two (what a
    # host gets that pilots both and keeps the better).
    main_rule = args.main
    groups = {}
    for c in order:
        if main_rule not in cells[c]:
            continue
        r, J, q, h = c.split("-")
        d = default.get(c, 0.0)
        m = float(cells[c][main_rule]["ess_share"])
        groups.setdefault((J, "h = 0" if h == "h0" else "h > 0"), []).append((d, m))
    print(f"| J | h | cells | default at >= 5% | {main_rule} at >= 5% | better of the two at >= 5% "
          f"| median {main_rule} / default | median ESS share: default, {main_rule} |")
    print("|---|---|---|---|---|---|---|---|")
    for (J, key), v in sorted(groups.items(), key=lambda kv: (int(kv[0][0][1:]), kv[0][1])):
        med = statistics.median([m / d for d, m in v if d] or [float("nan")])
        print(f"| {J[1:]} | {key} | {len(v)} | {sum(d >= 0.05 for d, m in v)} | "
              f"{sum(m >= 0.05 for d, m in v)} | {sum(max(d, m) >= 0.05 for d, m in v)} | {med:.3g} | "
              f"{100 * statistics.median(d for d, m in v):.2f}%, {100 * statistics.median(m for d, m in v):.2f}% |")


if __name__ == "__main__":
    main()

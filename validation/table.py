#!/usr/bin/python3
"""The before/after table of docs/validation.md from two grid results (grid.py --out).

    validation/table.py results/grid-prior-legacy.csv results/grid-posterior.csv > table.md
"""
import csv
import sys


def load(path):
    return {row["cell"]: row for row in csv.DictReader(open(path))}


def target(cell):
    r = int(cell[1]) if cell.startswith("r") and cell[1].isdigit() else None
    return 0.2 if r is None or r <= 4 else 0.05


def fmt(row):
    if row is None:
        return "–", "–", "–"
    if row["error"]:
        return f'{float(row["seconds"]):.1f}', "stopped", "–"
    return (f'{float(row["seconds"]):.2f}', f'{100 * float(row["ess_share"]):.2f}%',
            f'{float(row["acceptance"]):.3g}')


def main():
    before, after = load(sys.argv[1]), load(sys.argv[2])
    cells = list(after) + [c for c in before if c not in after]
    print("| cell | before: s | before: ESS | before: acc. | after: s | after: ESS | after: acc. | stages | targets met (after) |")
    print("|---|---|---|---|---|---|---|---|---|")
    met = {"time": 0, "ess": 0, "n": 0}
    for c in cells:
        b, a = before.get(c), after.get(c)
        ok = ""
        if a is not None:
            met["n"] += 1
            t_ok = not a["error"] and float(a["seconds"]) < 5.0
            e_ok = not a["error"] and float(a["ess_share"]) >= target(c)
            met["time"] += t_ok
            met["ess"] += e_ok
            ok = ("time" if t_ok else "") + (" ESS" if e_ok else "")
        print(f"| {c} | " + " | ".join(fmt(b)) + " | " + " | ".join(fmt(a)) +
              f" | {a['stages'] if a else ''} | {ok.strip() or 'neither'} |")
    print(f"\nAfter: {met['time']} of {met['n']} cells under 5 s, {met['ess']} of {met['n']} "
          "at the ESS target (20% of the draws for r <= 4, 5% above).")


if __name__ == "__main__":
    main()

#!/usr/bin/python3
"""The before/after table of docs/validation.md from two grid results (grid.py --out).

    validation/table.py results/grid-prior-legacy.csv results/grid-posterior.csv > table.md
    validation/table.py --changed BEFORE.csv AFTER.csv   # only the cells whose numbers differ

A cell's numbers differ when its ESS share, acceptance or stages do (or one run stopped).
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


def changed(b, a):
    """Whether two rows of one cell differ in what the seed fixes."""
    if b is None or a is None:
        return True
    return any(b[k] != a[k] for k in ("ess_share", "acceptance", "stages")) or bool(b["error"]) != bool(a["error"])


def main():
    args = [x for x in sys.argv[1:] if x != "--changed"]
    only_changed = "--changed" in sys.argv[1:]
    before, after = load(args[0]), load(args[1])
    cells = list(after) + [c for c in before if c not in after]
    if only_changed:
        cells = [c for c in cells if changed(before.get(c), after.get(c))]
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
    summary(before, after)


def meets(row, cell):
    """(under 5 s, at the ESS target) for one grid row, (False, False) when it stopped."""
    if row is None or row["error"]:
        return False, False
    return float(row["seconds"]) < 5.0, float(row["ess_share"]) >= target(cell)


def summary(before, after):
    """Targets met before and after, by heterogeneity and by outcomes, and the cells whose
    ESS share fell by more than a fifth."""
    groups = {}
    for c in after:
        parts = c.split("-")
        if not (c.startswith("r") and len(parts) == 4):
            keys = ["real datasets"]
        else:
            keys = [f"h = {parts[3][1:]}", f"r = {parts[0][1:]}"]
        for k in keys + ["all"]:
            g = groups.setdefault(k, [0, 0, 0, 0, 0])
            tb, eb = meets(before.get(c), c)
            ta, ea = meets(after[c], c)
            g[0] += 1
            g[1] += tb
            g[2] += ta
            g[3] += eb
            g[4] += ea
    print("\n| cells | n | under 5 s: before → after | ESS target: before → after |")
    print("|---|---|---|---|")
    order = lambda k: (k != "all", k == "real datasets", k[0], float(k.split("= ")[1]) if "= " in k else 0)
    for k in sorted(groups, key=order):
        n, tb, ta, eb, ea = groups[k]
        print(f"| {k} | {n} | {tb} → {ta} | {eb} → {ea} |")
    worse = []
    for c, a in after.items():
        b = before.get(c)
        if b is None or b["error"] or a["error"]:
            continue
        if float(a["ess_share"]) < 0.8 * float(b["ess_share"]):
            worse.append(f"{c} ({100 * float(b['ess_share']):.2f}% → {100 * float(a['ess_share']):.2f}%)")
    print(f"\nESS share down by more than a fifth: {len(worse)} cells" + (": " + ", ".join(worse) if worse else ""))


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The table of host/src/normal_function.hpp: erfcx(t) = exp(t^2) erfc(t) as a degree-8
polynomial in v = 2 (32 y - i) - 1 on each interval [i/32, (i+1)/32] of y = 4 / (4 + t),
i = 2..31, interpolating at the Chebyshev nodes in 50-digit arithmetic (mpmath, Debian's
python3-mpmath). Prints the table's rows and, to stderr, the largest relative error of the
polynomials evaluated in double (Horner) at 300 random points per interval.

    scripts/fit_erfcx_table.py > rows.txt
"""
import random
import sys

import mpmath as mp

mp.mp.dps = 50
INTERVALS, DEGREE, FIRST = 32, 8, 2


def erfcx_of_y(y):
    t = 4 * (1 - y) / y
    return mp.exp(t * t) * mp.erfc(t)


def fit(a, b):
    nodes = [mp.cos(mp.pi * (k + mp.mpf(1) / 2) / (DEGREE + 1)) for k in range(DEGREE + 1)]
    values = [erfcx_of_y(a + (b - a) * (v + 1) / 2) for v in nodes]
    vandermonde = mp.matrix([[v**j for j in range(DEGREE + 1)] for v in nodes])
    c = mp.lu_solve(vandermonde, mp.matrix(values))
    return [float(c[j]) for j in range(DEGREE + 1)]


def main():
    random.seed(1)
    worst = 0.0
    for i in range(FIRST, INTERVALS):
        a, b = mp.mpf(i) / INTERVALS, mp.mpf(i + 1) / INTERVALS
        c = fit(a, b)
        print("    {" + ", ".join(repr(x) for x in c) + "},")
        for _ in range(300):
            v = random.uniform(-1.0, 1.0)
            s = c[DEGREE]
            for j in range(DEGREE - 1, -1, -1):
                s = s * v + c[j]
            exact = erfcx_of_y(a + (b - a) * (mp.mpf(v) + 1) / 2)
            worst = max(worst, float(abs((mp.mpf(s) - exact) / exact)))
    print(f"largest relative error of the polynomials: {worst:.3g}", file=sys.stderr)


if __name__ == "__main__":
    main()

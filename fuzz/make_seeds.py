#!/usr/bin/env python3
"""Writes the seed inputs of the library fuzz targets into fuzz/seeds/<target>/.

Each seed is a header that selects a routine and a typical shape, in the bytes the target's
decoder reads first (structured_input.hpp, and the shape header of each target), followed by
a fixed pseudo-random body. Any body decodes to a full input, mostly of the valid structured
forms, so each seed starts the fuzzer deep inside its routine at a realistic size.

    python3 fuzz/make_seeds.py          # rewrites fuzz/seeds/ (deterministic)
"""
import pathlib
import random

BODY = 256  # bytes after the header; once they run out the decoder gives plain defaults


def in_range(lo, value):
    """The byte that the decoder's in_range(lo, hi) maps to value (spans up to 256)."""
    return value - lo


def linalg():
    seeds = {}
    names = ["ludcmp", "lubksb", "solve", "inverse", "jacobid", "rtmat", "mmult", "mammult",
             "aaprod", "amprod", "maprod", "mmmsum", "load"]
    for which, name in enumerate(names):
        if which < 6:
            for n in (3, 8, 12):
                header = [which]
                if which in (0, 4):
                    header.append(0)  # the large-order selector: not a large order
                header.append(in_range(-2, n))
                seeds[f"{name}-order{n}"] = header
        else:
            for shape in ((3, 3, 3, 2), (8, 5, 7, 4)):
                seeds[f"{name}-{'x'.join(map(str, shape))}"] = (
                    [which] + [in_range(-1, d) for d in shape[:3]] + [in_range(-1, shape[3])])
    return seeds


def model():
    seeds = {}
    for which, name in enumerate(["calclik", "estep", "mstep", "postmode"]):
        for r, q, J in ((2, 1, 5), (3, 2, 8), (6, 3, 4)):
            seeds[f"{name}-r{r}-q{q}-J{J}"] = [which, 1, in_range(1, r), in_range(0, q), 1,
                                                in_range(1, J)]
    return seeds


def random_():
    names = ["ran2", "gasdev", "rnorm", "rnormal", "gamdev", "rchisq", "gammln", "gser", "gcf",
             "gammp", "bisect", "qchisq", "qchisq-corrupt", "rcchisq"]
    # Seed selector 6: a decoded 32-bit seed follows.
    return {name: [6, 0x12, 0x34, 0x56, 0x78, which] for which, name in enumerate(names)}


def sampler():
    seeds = {}
    for r in (2, 5, 8):
        seeds[f"augment-r{r}"] = [0, in_range(1, r), 1, in_range(1, r)]
        seeds[f"checkcon-r{r}"] = [1, in_range(1, r), 1, in_range(1, r), 1]
        for M in (1, 4):
            # M draws of order r, degrees of freedom 1.5 r (code % 4 != 0: at least r).
            seeds[f"rscwish-r{r}-M{M}"] = [2, 1, in_range(1, M), in_range(1, r), 1 + 4 * r]
    return seeds


def weighting():
    seeds = {}
    for r, J in ((2, 3), (5, 6), (12, 2)):
        seeds[f"standardize-r{r}-J{J}"] = [1, 1, in_range(1, r), 1, in_range(1, J)]
    for r, q, J, M in ((1, 1, 3, 2), (3, 2, 4, 3), (4, 1, 2, 1)):
        seeds[f"weights-r{r}-q{q}-J{J}-M{M}"] = [0, 1, in_range(1, r), in_range(0, q), 1,
                                                  in_range(1, J), 1, in_range(1, M)]
    return seeds


def main():
    root = pathlib.Path(__file__).resolve().parent / "seeds"
    targets = {"fuzz_linalg": linalg(), "fuzz_model": model(), "fuzz_random": random_(),
               "fuzz_sampler": sampler(), "fuzz_weighting": weighting()}
    for target, seeds in targets.items():
        directory = root / target
        directory.mkdir(parents=True, exist_ok=True)
        for old in directory.iterdir():
            old.unlink()
        for name, header in sorted(seeds.items()):
            body = random.Random(f"{target}/{name}").randbytes(BODY)
            (directory / name).write_bytes(bytes(header) + body)


if __name__ == "__main__":
    main()

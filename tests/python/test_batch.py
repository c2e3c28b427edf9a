"""kavrel.fit_many: the seed rule, and that a batch gives exactly the single fits whatever
runs it (this process, local worker processes, a Dask cluster of worker processes), with a
failing dataset reported in its outcome."""

import os

import numpy as np
import pytest

import kavrel
from conftest import SOURCE_DIR

PERIODONTAL = os.path.join(SOURCE_DIR, "data", "periodontal.csv")
SETTINGS = {"draws": 400}


def test_seeds_follow_the_documented_rule():
    # The values of an independent implementation of FNV-1a 64 and SplitMix64 (as in the
    # engine's own test).
    for master, name, seed in [(1, "a", 731774371), (1, "b", 1803108997), (-5, "study 7", 316607838),
                               (2147483647, "", 1158337800)]:
        assert kavrel.batch_seed(master, name) == seed


@pytest.fixture(scope="module")
def datasets():
    y = np.array([[0.1, 0.5, -0.2, 0.3, 0.0, 0.4]])
    V = np.full((1, 1, 6), 0.05)
    return {"trials": PERIODONTAL,
            "arrays": (y, V),
            "broken": (np.array([[0.1, np.inf]]), np.full((1, 1, 2), 0.05)),
            "with covariate": {"y": y, "V": V, "X": np.arange(6.0)}}


def same_results(a, b):
    assert (a.name, a.index, a.seed, a.ok, a.kind, a.message) == (b.name, b.index, b.seed, b.ok,
                                                                  b.kind, b.message)
    if a.ok:
        assert a.result.arrays.keys() == b.result.arrays.keys()
        for name, value in a.result.arrays.items():
            assert np.array_equal(value, b.result.arrays[name], equal_nan=True), name
        assert a.result.summary() == b.result.summary()


@pytest.fixture(scope="module")
def serial(datasets):
    return kavrel.fit_many(datasets, seed=7, workers=0, **SETTINGS)


def test_each_result_is_the_single_fit_with_the_derived_seed(datasets, serial):
    assert [o.name for o in serial] == list(datasets)
    assert [o.ok for o in serial] == [True, True, False, True]
    broken = serial[2]
    assert broken.kind == "input" and "not finite" in broken.message
    single = kavrel.fit(PERIODONTAL, seed=kavrel.batch_seed(7, "trials"), progress=False, **SETTINGS)
    for name, value in single.arrays.items():
        assert np.array_equal(value, serial[0].result.arrays[name], equal_nan=True), name


def test_local_worker_processes_give_the_same_bits(datasets, serial):
    for a, b in zip(serial, kavrel.fit_many(datasets, seed=7, workers=3, **SETTINGS)):
        same_results(a, b)


def test_a_dask_cluster_of_worker_processes_gives_the_same_bits(datasets, serial):
    distributed = pytest.importorskip("distributed")
    with distributed.LocalCluster(n_workers=2, threads_per_worker=1, processes=True,
                                  dashboard_address=None) as cluster, \
            distributed.Client(cluster) as client:
        for a, b in zip(serial, kavrel.fit_many(datasets, seed=7, client=client, **SETTINGS)):
            same_results(a, b)


def test_a_batch_source_is_listed_by_the_engine(tmp_path):
    lines = [l for l in open(PERIODONTAL).read().splitlines() if l and not l.startswith("#")]
    text = ["dataset," + lines[0]] + [f"{d}," + row for d in ("first", "second") for row in lines[1:]]
    source = tmp_path / "two.csv"
    source.write_text("\n".join(text) + "\n")
    outcomes = kavrel.fit_many(source, workers=2, **SETTINGS)
    assert [(o.name, o.ok, o.seed) for o in outcomes] == [
        ("first", True, kavrel.batch_seed(1, "first")), ("second", True, kavrel.batch_seed(1, "second"))]
    with pytest.raises(kavrel.InputError, match="no such file"):
        kavrel.fit_many(tmp_path / "absent")

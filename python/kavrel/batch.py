"""Many analyses at once: ``kavrel.fit_many``.

Every dataset is analysed by ``kavrel.fit`` with its own seed, derived from one master seed and
the dataset's name by the rule of ``kavrel-fit --batch`` (docs/batch.md), so a result never
depends on the order, the number of workers or the machine that ran it. The library's random
generator is process-wide, so the analyses run in separate processes: local worker processes
by default, or the workers of a ``dask.distributed`` cluster when a client is given. A dataset
that fails is reported in its outcome; it never stops the others.
"""

from __future__ import annotations

import concurrent.futures
import multiprocessing
import os
from dataclasses import dataclass
from pathlib import Path
from typing import Any, Callable, Dict, List, Mapping, Optional, Sequence, Tuple, Union

from . import engine
from .analysis import FitResult, fit

__all__ = ["BatchOutcome", "batch_seed", "fit_many"]

batch_seed = engine.batch_seed


@dataclass
class BatchOutcome:
    """What became of one dataset of a batch.

    ``ok`` tells whether ``result`` (a ``kavrel.FitResult``) is there; otherwise ``kind``
    ("input", "option", "analysis", "nonfinite", "limit", "memory" or "internal") and
    ``message`` say why (for "nonfinite", as in kavrel-fit --batch, ``result`` still holds the
    fit whose numbers are not all finite).
    """

    name: str
    index: int
    seed: int
    ok: bool
    result: Optional[FitResult] = None
    kind: str = ""
    message: str = ""


# A task travels to a worker as plain data: (index, name, seed, what, payload).
#   what "source": payload (batch source path, position in it), read by the worker;
#   what "data": payload the data for kavrel.fit (a path, a DataFrame, (y, V[, X]), a dict).
_Task = Tuple[int, str, int, str, Any]


def _kind(error: BaseException) -> str:
    if isinstance(error, engine.NonFiniteError):
        return "nonfinite"
    if isinstance(error, engine.InputError):
        return "input"
    if isinstance(error, engine.OptionError):
        return "option"
    if isinstance(error, engine.AnalysisError):
        return "analysis"
    if isinstance(error, engine.LimitError):
        return "limit"
    if isinstance(error, MemoryError):
        return "memory"
    return "internal"


# A worker lists a batch source once, however many of its datasets it analyses.
_listed: Dict[str, engine.Batch] = {}


def _listing(source: str) -> engine.Batch:
    if source not in _listed:
        _listed.clear()  # one source at a time: a listing holds the whole file
        _listed[source] = engine.Batch(source)
    return _listed[source]


def _run_task(task: _Task, settings: Dict[str, Any], intercept: bool) -> BatchOutcome:
    index, name, seed, what, payload = task
    try:
        if what == "source":
            source, position = payload
            data: Any = _listing(source).dataset(position, intercept)
            result = fit(data, seed=seed, progress=False, **settings)
        elif isinstance(payload, Mapping):
            args = dict(payload)
            result = fit(args.pop("y"), args.pop("V"), args.pop("X", None), seed=seed,
                         intercept=intercept, progress=False, **args, **settings)
        elif isinstance(payload, tuple):
            result = fit(*payload, seed=seed, intercept=intercept, progress=False, **settings)
        else:
            result = fit(payload, seed=seed, intercept=intercept, progress=False, **settings)
        return BatchOutcome(name, index, seed, True, result)
    except Exception as e:  # reported in the outcome: one dataset never stops the batch
        return BatchOutcome(name, index, seed, False, getattr(e, "result", None), _kind(e), str(e))


def _tasks(datasets: Any, master: int) -> List[_Task]:
    if isinstance(datasets, (str, os.PathLike)):
        source = os.fspath(datasets)
        names = engine.Batch(source).names()
        return [(i, n, batch_seed(master, n), "source", (source, i)) for i, n in enumerate(names)]
    if isinstance(datasets, Mapping):
        items = [(str(name), data) for name, data in datasets.items()]
    else:
        items = []
        for i, data in enumerate(datasets):
            if isinstance(data, (str, os.PathLike)):
                items.append((Path(data).stem, data))
            else:
                items.append((str(i + 1), data))
    seen = set()
    for name, _ in items:
        if name in seen:
            raise engine.InputError(f"two datasets are named {name!r} (dataset names must be "
                                    "unique: they fix the seeds)", 1)
        seen.add(name)
    return [(i, n, batch_seed(master, n), "data", d) for i, (n, d) in enumerate(items)]


def fit_many(datasets: Union[str, os.PathLike, Mapping[str, Any], Sequence[Any]], *,
             seed: int = 1, client: Any = None, workers: Optional[int] = None,
             intercept: bool = True,
             progress: Optional[Callable[[int, int, BatchOutcome], None]] = None,
             **settings: Any) -> List[BatchOutcome]:
    """Analyses many datasets, each with its own derived seed; returns one BatchOutcome per
    dataset, in the order of ``datasets``.

    datasets, one of:

    * a batch source, as for ``kavrel-fit --batch``: a directory of ``*.csv`` files, a CSV
      whose first column is ``dataset``, or a manifest listing dataset files (read by each
      worker, so on a cluster the path must be visible to the workers);
    * a mapping from dataset names to data in any form ``kavrel.fit`` takes: a CSV path, a
      pandas DataFrame, a tuple ``(y, V)`` or ``(y, V, X)``, or a dict with ``y``, ``V`` and
      optionally ``X`` and other ``kavrel.fit`` arguments (the data travel to the workers);
    * a sequence of such data: names are the file stems of paths, ``"1"``, ``"2"``, ... for
      the others.

    seed: the master seed; dataset ``name`` is fitted with ``kavrel.batch_seed(seed, name)``.
    client: a ``dask.distributed.Client``: the analyses run on its workers (``client.map``);
    nothing but the task (data or path, seed, settings) is shipped, and the results come back
    as pickled ``FitResult`` objects (arrays, tables and reports; no engine object).
    workers: without a client, the number of local worker processes (default: the CPU count);
    0 runs every analysis in this process, one after the other.
    progress(done, total, outcome) is called as outcomes arrive (in completion order).
    settings: any other ``kavrel.fit`` keyword (draws, nu, prior_scale, options, ...), the
    same for every dataset.

    Whatever the workers, every result equals ``kavrel.fit(data, seed=batch_seed(seed,
    name), **settings)`` bit for bit.
    """
    if "seed" in settings.get("options", {}):
        raise engine.OptionError("seed: pass the master seed as fit_many(seed=...)", 2)
    tasks = _tasks(datasets, int(seed))
    _listed.clear()  # the files may have changed since an earlier batch
    outcomes: List[Optional[BatchOutcome]] = [None] * len(tasks)
    done = 0

    def arrived(outcome: BatchOutcome) -> None:
        nonlocal done
        outcomes[outcome.index] = outcome
        done += 1
        if progress is not None:
            progress(done, len(tasks), outcome)

    def lost(task: _Task, error: BaseException) -> BatchOutcome:
        index, name, task_seed, _, _ = task
        return BatchOutcome(name, index, task_seed, False, None, "internal",
                            f"the worker running this dataset failed: {error!r}")

    if client is not None:
        futures = client.map(_run_task, tasks, settings=settings, intercept=intercept, pure=False)
        for task, future in zip(tasks, futures):
            try:
                arrived(future.result())
            except Exception as e:  # a worker that died, or a result that did not travel
                arrived(lost(task, e))
    elif workers == 0 or len(tasks) <= 1:
        for task in tasks:
            arrived(_run_task(task, settings, intercept))
    else:
        count = workers or os.cpu_count() or 1
        # Fresh interpreters rather than forks: the caller may hold threads and locks.
        context = multiprocessing.get_context("spawn")
        with concurrent.futures.ProcessPoolExecutor(max_workers=min(count, len(tasks)),
                                                    mp_context=context) as pool:
            pending = {pool.submit(_run_task, task, settings, intercept): task for task in tasks}
            for future in concurrent.futures.as_completed(pending):
                try:
                    arrived(future.result())
                except Exception as e:
                    arrived(lost(pending[future], e))
    return [o for o in outcomes if o is not None]

"""Argument conversion of numpy arrays: the memory path (an exact C-ordered
float32/float64 `numpy.ndarray`) against iteration over the same items (a
trivial ndarray subclass, which takes the iteration path) and a list.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_convert.py [dim] [rows]

A vector is timed through `calc_dist(q, q)` (two conversions and one
distance); a matrix through `BareVecTable.batch_add` into a table of another
dimension, which converts every row and then refuses the batch.
"""
import sys
import time

import numpy as np

import tarnvale


class Iterated(np.ndarray):
    """Not numpy's exact type, so the module iterates over its items."""


def per_call(fn, repeat):
    best = float("inf")
    for _ in range(5):
        t0 = time.perf_counter()
        for _ in range(repeat):
            fn()
        best = min(best, (time.perf_counter() - t0) / repeat)
    return best


def main(dim=784, rows=1000):
    rng = np.random.default_rng(1)
    print(f"{'input':<28}{'memory path':>14}{'iteration':>14}{'list':>14}{'ratio':>9}")
    for dtype in (np.float32, np.float64):
        q = rng.standard_normal(dim).astype(dtype)
        forms = [q, q.view(Iterated), q.tolist()]
        times = [per_call(lambda v=v: tarnvale.calc_dist(v, v, "l2sqr"), 2000) for v in forms]
        name = f"vector {dim} {np.dtype(dtype).name}"
        print(f"{name:<28}" + "".join(f"{t * 1e6:>11.2f} us" for t in times)
              + f"{times[1] / times[0]:>8.1f}x")

        m = rng.standard_normal((rows, dim)).astype(dtype)
        table = tarnvale.BareVecTable(dim + 1)
        meta = [{} for _ in range(rows)]

        def refused(v):
            try:
                table.batch_add(v, meta)
            except RuntimeError:
                pass

        forms = [m, m.view(Iterated), m.tolist()]
        times = [per_call(lambda v=v: refused(v), 3) for v in forms]
        name = f"matrix {rows}x{dim} {np.dtype(dtype).name}"
        print(f"{name:<28}" + "".join(f"{t * 1e3:>11.2f} ms" for t in times)
              + f"{times[1] / times[0]:>8.1f}x")
    print("ratio: iteration time / memory-path time, same items, same run")


if __name__ == "__main__":
    main(*(int(a) for a in sys.argv[1:]))

"""Filling a table through the Python module, as a user does: one
`VecDB.add` per row against one `VecDB.batch_add` of all rows (numpy
inputs, the default worker count), beside Debian's python3-hnswlib
`add_items` with all processors. M 16, ef_construction 200 everywhere.

    PYTHONPATH=build-rel/python /usr/bin/python3 bench/batch_python.py [--n N]

Data: Fashion-MNIST (60,000 x 784, Debian's dataset-fashion-mnist) and the
fixed-seed 100,000 x 128 clustered Gaussians of python_peers.py, under both
distances; --n takes the first N rows of each for a quick run. The three
builds of a case run one after another, so compare them within a case, as
ratios. The table goes to bench/results/batch_python.md.
"""
import argparse
import os
import shutil
import sys
import tempfile
import time

import hnswlib
import numpy as np
import tarnvale

from python_peers import fashion_mnist, synthetic


def tarnvale_build(work, base, dist, batch):
    path = tempfile.mkdtemp(dir=work)
    db = tarnvale.VecDB(os.path.join(path, "db"))
    try:
        db.create_table_if_not_exists("t", base.shape[1], dist)
        meta = [{} for _ in range(len(base))]
        t0 = time.perf_counter()
        if batch:
            db.batch_add("t", base, meta)
        else:
            for row, m in zip(base, meta):
                db.add("t", row, m)
        return time.perf_counter() - t0
    finally:
        del db
        shutil.rmtree(path, ignore_errors=True)


def hnswlib_build(base, dist):
    index = hnswlib.Index(space="l2" if dist == "l2sqr" else "cosine", dim=base.shape[1])
    index.init_index(max_elements=len(base), ef_construction=200, M=16)
    t0 = time.perf_counter()
    index.add_items(base, np.arange(len(base)), num_threads=-1)
    return time.perf_counter() - t0


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=0, help="first N rows of each set (0: all)")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "results",
                                                      "batch_python.md"))
    args = parser.parse_args()
    sets = [("Fashion-MNIST", fashion_mnist(args.n or 60000, 1)[0]),
            ("Clustered Gaussians", synthetic(args.n or 100000, 1)[0])]
    lines = ["# Filling a table through Python: one add per row, one batch_add, hnswlib",
             "",
             f"{os.cpu_count()} processors. tarnvale `VecDB` (default worker count) and "
             "hnswlib `add_items` (all processors), M 16, ef_construction 200, numpy rows. "
             "Speed-up: one add per row over one batch_add. hnswlib ratio: tarnvale's "
             "batch time over hnswlib's (below 1: tarnvale faster).",
             "",
             "| data | distance | one add per row | one batch_add | speed-up | "
             "hnswlib, all processors | ratio to hnswlib |",
             "|---|---|---|---|---|---|---|"]
    work = tempfile.mkdtemp(prefix="tarnvale-batch-")
    try:
        for label, base in sets:
            for dist in ("l2sqr", "cosine"):
                one = tarnvale_build(work, base, dist, batch=False)
                batch = tarnvale_build(work, base, dist, batch=True)
                peer = hnswlib_build(base, dist)
                row = (f"| {label} {len(base)} x {base.shape[1]} | {dist} | {one:.2f} s | "
                       f"{batch:.2f} s | {one / batch:.2f}x | {peer:.2f} s | "
                       f"{batch / peer:.2f} |")
                print(row, flush=True)
                lines.append(row)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")
    print(f"written to {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()

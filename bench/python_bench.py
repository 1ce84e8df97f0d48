"""End-to-end speed through the Python module: batch insertion into a VecDB
table, then single-table and joint searches, and a BareVecTable save/load.

    PYTHONPATH=build/python /usr/bin/python3 bench/python_bench.py [rows] [dim]
"""
import os
import random
import shutil
import sys
import tempfile
import time

import tarnvale


def main(rows=20000, dim=128, queries=500, batch=1000):
    rng = random.Random(1)
    vecs = [[rng.gauss(0.0, 1.0) for _ in range(dim)] for _ in range(rows)]
    meta = [{"id": str(i)} for i in range(rows)]
    qs = [[rng.gauss(0.0, 1.0) for _ in range(dim)] for _ in range(queries)]
    work = tempfile.mkdtemp(prefix="tarnvale-bench-")
    try:
        db = tarnvale.VecDB(os.path.join(work, "db"))
        db.create_table_if_not_exists("a", dim)
        db.create_table_if_not_exists("b", dim)
        t0 = time.perf_counter()
        for start in range(0, rows, batch):
            db.batch_add("a", vecs[start:start + batch], meta[start:start + batch])
        elapsed = time.perf_counter() - t0
        print(f"batch_add: {rows} rows x {dim} in {elapsed:.2f} s ({rows / elapsed:.0f} rows/s)")
        db.batch_add("b", vecs[: rows // 4], meta[: rows // 4])

        for ef in (50, 150, 300):
            t0 = time.perf_counter()
            for q in qs:
                db.search("a", q, 10, ef)
            elapsed = time.perf_counter() - t0
            print(f"search k=10 ef={ef}: {queries / elapsed:.0f} queries/s")
        t0 = time.perf_counter()
        for q in qs:
            db.join_search({"a", "b"}, q, 10)
        elapsed = time.perf_counter() - t0
        print(f"join_search of 2 tables k=10: {queries / elapsed:.0f} queries/s")

        t0 = time.perf_counter()
        del db  # closing writes both tables and the brief
        print(f"close (final saves): {time.perf_counter() - t0:.2f} s")

        table = tarnvale.BareVecTable(dim)
        table.batch_add(vecs[:5000], meta[:5000])
        path = os.path.join(work, "bare.db")
        t0 = time.perf_counter()
        table.save(path)
        saved = time.perf_counter() - t0
        t0 = time.perf_counter()
        tarnvale.BareVecTable.load(path)
        loaded = time.perf_counter() - t0
        size = os.path.getsize(path) / 2**20
        print(f"BareVecTable 5000 rows: save {saved * 1e3:.0f} ms, load {loaded * 1e3:.0f} ms, {size:.1f} MiB")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    args = [int(a) for a in sys.argv[1:3]]
    main(*args)

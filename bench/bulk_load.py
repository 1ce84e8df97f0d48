"""One bulk load, each engine in a fresh process: tarnvale `VecDB.batch_add`
against Debian's python3-hnswlib `add_items(num_threads=8)`, M 16,
ef_construction 200, as a new user loads a table.

    PYTHONPATH=build-rel/python /usr/bin/python3 bench/bulk_load.py [--n N] [--rounds R]

Each load prints wall, user and system CPU time of the call, and the growth
of the process's resident memory over it: "retained" is what the process
holds after the call (the index, and whatever the call kept), "peak" the
highest point during the call, both from /proc/self/status against the
resident size just before the table was made. The rows are built before
that point: a numpy float32 array, or for the "list" input the same rows as
Python lists of floats (hnswlib turns those into an array itself). Data:
Fashion-MNIST (60,000 x 784, Debian's dataset-fashion-mnist) and the
fixed-seed 100,000 x 128 clustered Gaussians of python_peers.py, both
distances; --n takes the first N rows of each. The engines alternate, case
by case, R rounds (best of R per figure). The table, with the load average
at the start and the end of the run, goes to bench/results/bulk_load.md.
"""
import argparse
import json
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import time

THREADS = 8
ENGINES = ("tarnvale", "hnswlib")
SETS = ("Fashion-MNIST", "Clustered Gaussians")


def status_kib(field):
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    raise RuntimeError(field + " missing from /proc/self/status")


def reset_peak():
    """Makes VmHWM restart from the present resident size (Linux 4.0 on)."""
    with open("/proc/self/clear_refs", "w") as f:
        f.write("5")


def load_rows(label, n):
    from python_peers import fashion_mnist, synthetic
    if label == SETS[0]:
        return fashion_mnist(n or 60000, 1)[0]
    return synthetic(n or 100000, 1)[0]


def child(engine, label, dist, kind, n):
    """Runs one load in this (fresh) process and prints its figures as JSON."""
    base = load_rows(label, n)
    count, dim = base.shape
    rows = base.tolist() if kind == "list" else base
    work = tempfile.mkdtemp(prefix="tarnvale-bulk-")
    try:
        if engine == "tarnvale":
            import tarnvale
            meta = [{} for _ in range(count)]
            before = status_kib("VmRSS")
            reset_peak()
            db = tarnvale.VecDB(os.path.join(work, "db"))
            db.create_table_if_not_exists("t", dim, dist)
            r0, t0 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
            db.batch_add("t", rows, meta)
        else:
            import hnswlib
            import numpy as np
            labels = np.arange(count)
            before = status_kib("VmRSS")
            reset_peak()
            index = hnswlib.Index(space="l2" if dist == "l2sqr" else "cosine", dim=dim)
            index.init_index(max_elements=count, ef_construction=200, M=16)
            r0, t0 = resource.getrusage(resource.RUSAGE_SELF), time.perf_counter()
            index.add_items(rows, labels, num_threads=THREADS)
        wall = time.perf_counter() - t0
        r1 = resource.getrusage(resource.RUSAGE_SELF)
        after, peak = status_kib("VmRSS"), status_kib("VmHWM")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(json.dumps({"wall": wall, "user": r1.ru_utime - r0.ru_utime,
                      "sys": r1.ru_stime - r0.ru_stime,
                      "retained": (after - before) / 1024.0, "peak": (peak - before) / 1024.0}))
    sys.stdout.flush()
    os._exit(0)  # the figures are out; closing the database is not measured


def run_child(engine, label, dist, kind, n):
    out = subprocess.run([sys.executable, os.path.abspath(__file__), "--child", engine, label,
                          dist, kind, str(n)], check=True, capture_output=True, text=True)
    return json.loads(out.stdout.strip().splitlines()[-1])


def best(runs, key):
    return min(r[key] for r in runs)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--n", type=int, default=0, help="first N rows of each set (0: all)")
    parser.add_argument("--rounds", type=int, default=2)
    parser.add_argument("--inputs", default="numpy,list", help="numpy, list or both")
    parser.add_argument("--sets", default="fashion,gauss", help="fashion, gauss or both")
    parser.add_argument("--out", default=os.path.join(os.path.dirname(__file__), "results",
                                                      "bulk_load.md"))
    parser.add_argument("--child", nargs=5, help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.child:
        engine, label, dist, kind, n = args.child
        child(engine, label, dist, kind, int(n))
        return
    load_start = os.getloadavg()
    sets = [s for s, key in zip(SETS, ("fashion", "gauss")) if key in args.sets.split(",")]
    lines = ["# One bulk load: tarnvale `VecDB.batch_add` against hnswlib `add_items`",
             "",
             f"{os.cpu_count()} processors; hnswlib `add_items(num_threads={THREADS})`, tarnvale "
             "its default worker count; M 16, ef_construction 200. Each load in a fresh process, "
             f"the engines alternating, best of {args.rounds}. Memory: resident growth over the "
             "load (MiB), retained after it and at its peak. Ratios: tarnvale over hnswlib "
             "(time: below 1 is tarnvale faster; memory: below 1 is tarnvale smaller).",
             "",
             "| data | distance | input | engine | wall | user | sys | sys share | "
             "retained | peak |",
             "|---|---|---|---|---|---|---|---|---|---|"]
    for label in sets:
        for dist in ("l2sqr", "cosine"):
            for kind in args.inputs.split(","):
                runs = {e: [] for e in ENGINES}
                for _ in range(args.rounds):
                    for engine in ENGINES:
                        runs[engine].append(run_child(engine, label, dist, kind, args.n))
                fig = {e: {k: best(runs[e], k) for k in runs[e][0]} for e in ENGINES}
                size = "60,000 x 784" if label == SETS[0] else "100,000 x 128"
                if args.n:
                    size = f"first {args.n}"
                for engine in ENGINES:
                    f = fig[engine]
                    cpu = f["user"] + f["sys"]
                    lines.append(f"| {label} {size} | {dist} | {kind} | {engine} | "
                                 f"{f['wall']:.2f} s | {f['user']:.1f} s | {f['sys']:.1f} s | "
                                 f"{100.0 * f['sys'] / cpu:.0f}% | {f['retained']:.0f} | "
                                 f"{f['peak']:.0f} |")
                t, h = fig["tarnvale"], fig["hnswlib"]
                lines.append(f"| | | | ratio | {t['wall'] / h['wall']:.2f} | "
                             f"CPU {(t['user'] + t['sys']) / (h['user'] + h['sys']):.2f} | | | "
                             f"{t['retained'] / h['retained']:.2f} | {t['peak'] / h['peak']:.2f} |")
                print("\n".join(lines[-3:]), flush=True)
    load_end = os.getloadavg()
    lines += ["",
              "Load average (1, 5, 15 min) at the start: "
              + ", ".join(f"{x:.2f}" for x in load_start)
              + "; at the end: " + ", ".join(f"{x:.2f}" for x in load_end) + "."]
    with open(args.out, "w") as f:
        f.write("\n".join(lines) + "\n")


if __name__ == "__main__":
    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    main()

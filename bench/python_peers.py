"""The tarnvale module beside two HNSW peers, all through Python with numpy
inputs: Debian's python3-hnswlib and python3-faiss (IndexHNSWFlat), each
with M 16 and ef_construction 200, one thread each.

    PYTHONPATH=build-rel/python /usr/bin/python3 bench/python_peers.py [--n N] [--queries Q]

Data: Fashion-MNIST (60,000 x 784, from Debian's dataset-fashion-mnist; the
test images are the queries), a fixed-seed synthetic set (100,000 x 128
clustered Gaussians) and a small one drawn the same way (10,000 x 128, whose
graph fits in the caches, so that the search's own bookkeeping counts more
than its distances); --n takes the first N rows of each for a quick run,
--sets chooses among fashion, synthetic and small.
Measured: build time (one insertion per row for tarnvale), queries per
second and recall@10 at each ef, one query per call, save and load time, and
the resident memory that loading a saved index adds (in a fresh process).
The backends take turns at every step, so the ratios come from one run on
the same machine state. The table goes to bench/results/python_peers.md.
"""
import argparse
import gzip
import os
import platform
import shutil
import struct
import subprocess
import sys
import tempfile
import time

import numpy as np

EFS = (16, 32, 64, 128, 150, 256)
K = 10
FASHION = "/usr/share/datasets/fashion-mnist"
BACKENDS = ("tarnvale", "hnswlib", "faiss")


# --- Data.

def read_idx_images(path):
    with gzip.open(path, "rb") as f:
        magic, n, rows, cols = struct.unpack(">IIII", f.read(16))
        assert magic == 2051, path
        return np.frombuffer(f.read(n * rows * cols), dtype=np.uint8).reshape(n, rows * cols)


def fashion_mnist(n, queries):
    base = read_idx_images(os.path.join(FASHION, "train-images-idx3-ubyte.gz"))[:n]
    test = read_idx_images(os.path.join(FASHION, "t10k-images-idx3-ubyte.gz"))[:queries]
    return base.astype(np.float32), test.astype(np.float32)


def synthetic(n, queries, dim=128, clusters=100):
    rng = np.random.default_rng(20240601)
    centers = rng.standard_normal((clusters, dim)) * 4.0
    def draw(count):
        return (centers[rng.integers(0, clusters, count)] +
                rng.standard_normal((count, dim))).astype(np.float32)
    return draw(n), draw(queries)


def ground_truth(base, queries, dist):
    """Exact top-K ids by brute force in float64."""
    x = base.astype(np.float64)
    q = queries.astype(np.float64)
    if dist == "cosine":
        x /= np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-30)
        q /= np.maximum(np.linalg.norm(q, axis=1, keepdims=True), 1e-30)
    norms = (x * x).sum(axis=1)
    out = []
    for start in range(0, len(q), 100):
        chunk = q[start:start + 100]
        d = norms[None, :] - 2.0 * chunk @ x.T
        top = np.argpartition(d, K, axis=1)[:, :K]
        out.extend(set(row) for row in top)
    return out


# --- Backends: build, search one query, save, load.

class Tarnvale:
    name = "tarnvale"

    def __init__(self, dim, dist):
        import tarnvale
        self.module, self.dim, self.dist = tarnvale, dim, dist

    def build(self, base):
        self.table = self.module.BareVecTable(self.dim, self.dist)
        for i, row in enumerate(base):
            self.table.add(row, {"i": str(i)})

    def prepare(self, ef):
        self.ef = ef

    def search(self, q):
        return [int(m["i"]) for m, _ in self.table.search(q, K, self.ef)]

    def save(self, path):
        self.table.save(path)

    def load(self, path):
        self.table = self.module.BareVecTable.load(path)


class Hnswlib:
    name = "hnswlib"

    def __init__(self, dim, dist):
        import hnswlib
        self.module, self.dim = hnswlib, dim
        self.space = "l2" if dist == "l2sqr" else "cosine"

    def build(self, base):
        self.index = self.module.Index(space=self.space, dim=self.dim)
        self.index.init_index(max_elements=len(base), ef_construction=200, M=16, random_seed=100)
        self.index.set_num_threads(1)
        self.index.add_items(base, np.arange(len(base)), num_threads=1)

    def prepare(self, ef):
        self.index.set_ef(ef)

    def search(self, q):
        labels, _ = self.index.knn_query(q, k=K, num_threads=1)
        return labels[0].tolist()

    def save(self, path):
        self.index.save_index(path)

    def load(self, path):
        self.index = self.module.Index(space=self.space, dim=self.dim)
        self.index.load_index(path)
        self.index.set_num_threads(1)


class Faiss:
    name = "faiss"

    def __init__(self, dim, dist):
        import faiss
        faiss.omp_set_num_threads(1)
        self.module, self.dim, self.cosine = faiss, dim, dist == "cosine"

    def _prep(self, x):
        x = np.ascontiguousarray(x.reshape(-1, self.dim), dtype=np.float32)
        if self.cosine:
            x = x / np.maximum(np.linalg.norm(x, axis=1, keepdims=True), 1e-30)
        return x

    def build(self, base):
        metric = self.module.METRIC_INNER_PRODUCT if self.cosine else self.module.METRIC_L2
        self.index = self.module.IndexHNSWFlat(self.dim, 16, metric)
        self.index.hnsw.efConstruction = 200
        self.index.add(self._prep(base))

    def prepare(self, ef):
        self.index.hnsw.efSearch = ef

    def search(self, q):
        _, labels = self.index.search(self._prep(q), K)
        return labels[0].tolist()

    def save(self, path):
        self.module.write_index(self.index, path)

    def load(self, path):
        self.index = self.module.read_index(path)


CLASSES = {"tarnvale": Tarnvale, "hnswlib": Hnswlib, "faiss": Faiss}


def rss_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


def loaded_rss(backend, path, dim, dist):
    """Resident memory that loading the saved index adds, in a fresh process."""
    out = subprocess.run([sys.executable, __file__, "--rss", backend, path, str(dim), dist],
                         check=True, capture_output=True, text=True).stdout
    return int(out.split()[-1])


def rss_child(backend, path, dim, dist):
    b = CLASSES[backend](int(dim), dist)
    before = rss_bytes()
    b.load(path)
    print(rss_bytes() - before)


# --- The run.

def timed(fn, *args):
    t0 = time.perf_counter()
    fn(*args)
    return time.perf_counter() - t0


def turns(step):
    """The backends in a different order at every step."""
    k = step % len(BACKENDS)
    return BACKENDS[k:] + BACKENDS[:k]


def run_dataset(label, base, queries, dist, work, rounds):
    dim = base.shape[1]
    truth = ground_truth(base, queries, dist)
    backends = {name: CLASSES[name](dim, dist) for name in BACKENDS}
    r = {name: {} for name in BACKENDS}
    for name in turns(0):
        print(f"  {label}: building {name} ...", file=sys.stderr, flush=True)
        r[name]["build"] = timed(backends[name].build, base)
    for step, ef in enumerate(EFS):
        best = {name: float("inf") for name in BACKENDS}
        for rnd in range(rounds):
            for name in turns(step + rnd):
                b = backends[name]
                b.prepare(ef)
                # Whole passes until the turn lasts long enough to time (a
                # small table answers a pass in a few tens of milliseconds).
                passes = 0
                t0 = time.perf_counter()
                while True:
                    found = [b.search(q) for q in queries]
                    passes += 1
                    if time.perf_counter() - t0 >= 0.25:
                        break
                best[name] = min(best[name], (time.perf_counter() - t0) / passes)
                hits = sum(len(truth[i].intersection(f)) for i, f in enumerate(found))
                r[name][f"recall{ef}"] = hits / (K * len(queries))
        for name in BACKENDS:
            r[name][f"qps{ef}"] = len(queries) / best[name]
    for step in range(rounds):
        for name in turns(step):
            path = os.path.join(work, f"{label}-{name}.idx")
            save = timed(backends[name].save, path)
            load = timed(backends[name].load, path)
            r[name]["save"] = min(r[name].get("save", save), save)
            r[name]["load"] = min(r[name].get("load", load), load)
            r[name]["bytes"] = os.path.getsize(path)
    for name in turns(1):
        path = os.path.join(work, f"{label}-{name}.idx")
        r[name]["rss"] = loaded_rss(name, path, dim, dist)
    return r


def table(label, n, dim, nq, dist, r):
    t, h, f = (r[name] for name in BACKENDS)
    gib = 1024.0 ** 3
    lines = [f"### {label}: {n} x {dim}, {nq} queries, {dist}", "",
             "| measure | tarnvale | hnswlib | faiss | vs hnswlib | vs faiss |",
             "|---|---|---|---|---|---|"]

    def row(measure, key, fmt):
        # Times and sizes: the peer's over tarnvale's, so above 1 favours tarnvale.
        vals = [t[key], h[key], f[key]]
        ratios = [v / t[key] if t[key] else 0.0 for v in vals[1:]]
        lines.append(f"| {measure} | " + " | ".join(fmt(v) for v in vals) + " | "
                     + " | ".join(f"{x:.2f}x" for x in ratios) + " |")

    row("build (s)", "build", lambda v: f"{v:.1f}")
    for ef in EFS:
        lines.append(f"| QPS ef {ef} (recall@10) | "
                     + " | ".join(f"{x[f'qps{ef}']:.0f} ({x[f'recall{ef}']:.3f})" for x in (t, h, f))
                     + " | " + " | ".join(f"{t[f'qps{ef}'] / x[f'qps{ef}']:.2f}x" for x in (h, f))
                     + " |")
    row("save (s)", "save", lambda v: f"{v:.3f}")
    lines.append("| load (s, GiB/s) | " + " | ".join(
        f"{x['load']:.3f} ({x['bytes'] / gib / x['load']:.2f})" for x in (t, h, f)) + " | "
        + " | ".join(f"{x['load'] / t['load']:.2f}x" for x in (h, f)) + " |")
    row("file (MiB)", "bytes", lambda v: f"{v / 2 ** 20:.1f}")
    row("resident after load (MiB)", "rss", lambda v: f"{v / 2 ** 20:.1f}")
    return lines


def main():
    if len(sys.argv) > 1 and sys.argv[1] == "--rss":
        return rss_child(*sys.argv[2:6])
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--n", type=int, default=None, help="rows of each data set (default: all)")
    ap.add_argument("--queries", type=int, default=1000)
    ap.add_argument("--rounds", type=int, default=2, help="timed turns per ef and backend (each of whole query passes, 0.25 s at least); the best counts")
    ap.add_argument("--dist", choices=("l2sqr", "cosine"), default="l2sqr")
    ap.add_argument("--sets", default="fashion,synthetic,small",
                    help="comma-separated: fashion, synthetic, small")
    ap.add_argument("--out", default=os.path.join(os.path.dirname(os.path.abspath(__file__)),
                                                  "results", "python_peers.md"))
    args = ap.parse_args()
    chosen = args.sets.split(",")
    sets = []
    if "fashion" in chosen:
        sets.append(("Fashion-MNIST", fashion_mnist(args.n or 60000, args.queries)))
    if "synthetic" in chosen:
        sets.append(("synthetic", synthetic(args.n or 100000, args.queries)))
    if "small" in chosen:
        sets.append(("synthetic-small", synthetic(min(args.n or 10000, 10000), args.queries)))
    work = tempfile.mkdtemp(prefix="tarnvale-peers-")
    commit = subprocess.run(["git", "-C", os.path.dirname(os.path.abspath(__file__)), "rev-parse",
                             "--short", "HEAD"], capture_output=True, text=True).stdout.strip()
    lines = ["# tarnvale beside hnswlib and faiss, through Python", "",
             f"`{' '.join(['bench/python_peers.py'] + sys.argv[1:])}` at commit {commit or '?'}, "
             f"{time.strftime('%Y-%m-%d')}, "
             f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores (shared). "
             "One thread per backend, numpy inputs, one query per call, M 16, "
             "ef_construction 200. Ratios are tarnvale's speed over the peer's (above 1: "
             "tarnvale faster; for sizes, the peer's size over tarnvale's), from one run "
             "with the backends taking turns.", ""]
    try:
        for label, (base, queries) in sets:
            r = run_dataset(label, base, queries, args.dist, work, args.rounds)
            part = table(label, len(base), base.shape[1], len(queries), args.dist, r)
            print("\n".join(part), flush=True)
            lines += part + [""]
    finally:
        shutil.rmtree(work, ignore_errors=True)
    os.makedirs(os.path.dirname(args.out), exist_ok=True)
    with open(args.out, "w") as f:
        f.write("\n".join(lines))
    print(f"written to {args.out}", file=sys.stderr)


if __name__ == "__main__":
    main()

"""Running out of memory never ends the process: a call that finds no memory,
on the calling thread or on one of a batch's threads, raises MemoryError and
leaves its table as a failed call does. Each run is a child process under an
address-space limit; the runs of a sweep go side by side."""
import concurrent.futures
import json
import os
import subprocess
import sys
import textwrap

import pytest

# Builds a table, limits the address space to the current size plus a margin
# (or, for a fresh thread, exhausts it and gives back a margin), makes one
# call, lifts the limit and checks the table: whole chunks (a batch), rows as
# given, a save that loads back equal. Prints one JSON line.
CHILD = r"""
import json, os, resource, sys, threading
import numpy as np
from tarnvale import BareVecTable

mode, op, margin, work = sys.argv[1], sys.argv[2], float(sys.argv[3]), sys.argv[4]
CHUNK = 8  # the worker count, from RAYON_NUM_THREADS
DIM = 64
rng = np.random.default_rng(7)


def vm_size():
    with open("/proc/self/status") as f:
        for line in f:
            if line.startswith("VmSize:"):
                return int(line.split()[1]) * 1024


def limit(size):
    resource.setrlimit(resource.RLIMIT_AS, (size, resource.RLIM_INFINITY))


def unlimit():
    resource.setrlimit(resource.RLIMIT_AS, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def check_table(t, rows):
    # Every row as given, with its metadata; the table saves, and its file
    # loads back into a table with the same rows, answers and bytes.
    assert len(t) == len(rows), (len(t), len(rows))
    for i in range(len(rows)):
        vec, meta = t.get_row_by_id(i)
        assert meta == {"i": str(i)}, (i, meta)
        assert np.array_equal(np.array(vec, dtype=np.float32), rows[i]), i
    first, second = os.path.join(work, "first.bin"), os.path.join(work, "second.bin")
    t.save(first)
    u = BareVecTable.load(first)
    assert len(u) == len(t)
    for i in range(0, len(rows), 97):
        assert u.get_row_by_id(i) == t.get_row_by_id(i), i
    for q in rows[::501]:
        assert u.search(q, 10) == t.search(q, 10)
    u.save(second)
    with open(first, "rb") as a, open(second, "rb") as b:
        assert a.read() == b.read()


def table_of(n):
    rows = rng.random((n, DIM), dtype=np.float32)
    t = BareVecTable(DIM, "l2sqr")
    t.batch_add(rows, [{"i": str(i)} for i in range(n)])
    return t, rows


if mode == "batch":
    t, rows = table_of(1100)
    more = rng.random((20000, DIM), dtype=np.float32)
    metas = [{"i": str(1100 + i)} for i in range(len(more))]
    limit(vm_size() + int(margin * 2**20))
    try:
        t.batch_add(more, metas)
        outcome = "ok"
    except MemoryError:
        outcome = "MemoryError"
    unlimit()
    added = len(t) - 1100
    assert added % CHUNK == 0 or added == len(more), added
    assert (outcome == "ok") == (added == len(more)), (outcome, added)
    check_table(t, np.concatenate([rows, more[:added]]))
else:
    # A thread that has never called the module, started before the limit
    # (starting a thread needs memory), calls it once every allocator of the
    # process is out of memory but for `margin` bytes.
    t, rows = table_of(200)
    saved = os.path.join(work, "saved.bin")
    t.save(saved)
    vec = rng.random(DIM, dtype=np.float32).tolist()
    meta = {"i": "200"}
    r, w = os.pipe()
    result = [None]  # set without allocating: there may be no memory left

    def call():
        os.read(r, 1)
        sizes = (1 << 16, 1 << 12, 1 << 8, 1 << 4)
        held = [[], [], [], []]  # made before memory runs out
        try:
            for i in range(4):
                blocks, size = held[i], sizes[i]
                try:
                    while True:
                        blocks.append(bytearray(size))
                except MemoryError:
                    pass
            left = int(margin)
            for blocks in held:
                while blocks and left >= len(blocks[-1]):
                    left -= len(blocks.pop())
            if op == "add":
                t.add(vec, meta)
            elif op == "search":
                t.search(vec, 10)
            else:
                BareVecTable.load(saved)
            result[0] = "ok"
        except MemoryError:
            # From the call, or from this thread's own steps around it.
            result[0] = "MemoryError"
        finally:
            held.clear()

    thread = threading.Thread(target=call)
    thread.start()
    limit(vm_size())
    os.write(w, b"x")
    thread.join()
    unlimit()
    outcome = result[0]
    if op == "add" and outcome == "ok":
        rows = np.concatenate([rows, np.array([vec], dtype=np.float32)])
    check_table(t, rows)
print(json.dumps({"outcome": outcome, "rows": len(t)}))
"""


def run_all(cases, tmp_path):
    """Runs the child for every (mode, op, margin) side by side; returns
    (case, completed process) pairs."""
    env = dict(os.environ, RAYON_NUM_THREADS="8")
    env.pop("RAYON_RS_NUM_CPUS", None)

    def run(index_case):
        index, (mode, op, margin) = index_case
        work = tmp_path / str(index)
        work.mkdir()
        return subprocess.run(
            [sys.executable, "-X", "faulthandler", "-c", textwrap.dedent(CHILD),
             mode, op, str(margin), str(work)],
            capture_output=True, text=True, timeout=120, env=env)

    workers = max(2, min(4, os.cpu_count() or 2))
    with concurrent.futures.ThreadPoolExecutor(workers) as pool:
        return list(zip(cases, pool.map(run, enumerate(cases))))


def outcomes(results):
    """The outcome of every run; any run that did not end normally fails the
    test, with its standard error."""
    seen = []
    for case, proc in results:
        assert proc.returncode == 0, (case, proc.returncode, proc.stderr[-2000:])
        seen.append(json.loads(proc.stdout.strip().splitlines()[-1])["outcome"])
    return seen


# Margins in MiB above the address space in use: where a batch of 20,000 rows
# into 1,100 runs out of memory at different steps, its threads' start-up
# among them.
BATCH_MARGINS = [-0.2 + 0.5 * i for i in range(19)] + [9.3, 12, 16]


def test_a_batch_out_of_memory_fails_whole_chunks_and_keeps_the_process(tmp_path):
    cases = [("batch", "batch_add", margin) for margin in BATCH_MARGINS]
    seen = outcomes(run_all(cases, tmp_path))
    assert set(seen) <= {"ok", "MemoryError"}
    assert seen.count("MemoryError") >= 2, seen


# Bytes left free for a thread's first call: from none (the thread cannot
# even make its per-thread state) to enough for the whole call (unless it
# needs an allocation of its own mapping, for which no address space is left).
FRESH_MARGINS = [0, 2048, 3072, 32768, 131072, 196608, 1 << 20]


@pytest.mark.parametrize("op", ["add", "search", "load"])
def test_a_fresh_thread_out_of_memory_gets_memory_error(tmp_path, op):
    cases = [("fresh", op, margin) for margin in FRESH_MARGINS]
    seen = outcomes(run_all(cases, tmp_path))
    assert seen[0] == "MemoryError", seen
    assert set(seen) <= {"ok", "MemoryError"}

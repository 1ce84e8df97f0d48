"""A first use of tarnvale: a small database of two tables on disk.

Run it twice: the second run finds the rows that the first one saved.
"""
import random
import sys

import tarnvale

DIM = 8


def vector(rng):
    return [rng.uniform(-1.0, 1.0) for _ in range(DIM)]


def main(path):
    db = tarnvale.VecDB(path)
    created = [db.create_table_if_not_exists("articles", DIM),
               db.create_table_if_not_exists("notes", DIM, "l2sqr")]
    print(f"database at {path!r}: tables {db.get_all_keys()} (created now: {created})")

    for table in ("articles", "notes"):
        dim, rows, dist = db.get_table_info(table)
        start = rows
        rng = random.Random(f"{table}-{start}")  # new rows on every run
        vecs = [vector(rng) for _ in range(50)]
        meta = [{"table": table, "n": str(start + i)} for i in range(len(vecs))]
        db.batch_add(table, vecs, meta)
        dim, rows, dist = db.get_table_info(table)
        print(f"  {table}: dim={dim} dist={dist} rows {start} -> {rows}")

    query = vector(random.Random(1))
    print("nearest 3 in 'articles':")
    for metadata, distance in db.search("articles", query, 3):
        print(f"  {distance:.4f}  {metadata}")
    print("nearest 5 across both tables:")
    for table, metadata, distance in db.join_search({"articles", "notes"}, query, 5):
        print(f"  {distance:.4f}  {table:<8}  {metadata}")

    del db  # closing writes the brief and every changed table, then unlocks
    print("closed; run again to see the rows persist")


if __name__ == "__main__":
    main(sys.argv[1] if len(sys.argv) > 1 else "demo-db")

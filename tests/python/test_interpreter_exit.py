"""A VecDB still referenced when the interpreter exits is closed then, as its
deallocation would: its changes are saved and its lock released."""
import subprocess
import sys
import textwrap

import pytest

from tarnvale import VecDB

# The child keeps its VecDB alive in a daemon thread, which the interpreter
# never joins, so the object is never deallocated.
KEPT_BY_DAEMON = """
    import sys, threading, time, tarnvale
    ready = threading.Event()
    def keep(db):
        db.create_table_if_not_exists("t", 2)
        db.batch_add("t", [[1.0, 2.0], [3.0, 4.0]], [{"i": "0"}, {"i": "1"}])
        ready.set()
        while True:
            time.sleep(1)
    threading.Thread(target=keep, args=(tarnvale.VecDB(sys.argv[1]),), daemon=True).start()
    ready.wait()
"""

# Closed by deallocation first, then opened again: closed once each.
REOPENED = """
    import sys, threading, time, tarnvale
    db = tarnvale.VecDB(sys.argv[1])
    db.create_table_if_not_exists("t", 2)
    db.add("t", [1.0, 2.0], {"i": "0"})
    del db
    db = tarnvale.VecDB(sys.argv[1])
    db.add("t", [3.0, 4.0], {"i": "1"})
    threading.Thread(target=lambda d: time.sleep(3600), args=(db,), daemon=True).start()
"""

# A daemon thread still writing while the interpreter exits.
BUSY_DAEMON = """
    import sys, threading, tarnvale
    started = threading.Event()
    def write(db):
        db.create_table_if_not_exists("t", 2)
        i = 0
        while True:
            db.add("t", [float(i), 1.0], {"i": str(i)})
            i += 1
            if i == 50:
                started.set()
    threading.Thread(target=write, args=(tarnvale.VecDB(sys.argv[1]),), daemon=True).start()
    started.wait()
"""


def run(code, db_dir):
    return subprocess.run([sys.executable, "-c", textwrap.dedent(code), db_dir],
                          capture_output=True, text=True, timeout=120)


@pytest.mark.parametrize("code", [KEPT_BY_DAEMON, REOPENED], ids=["kept_by_daemon", "reopened"])
def test_database_left_open_is_closed_at_exit(tmp_path, code):
    db_dir = str(tmp_path / "db")
    child = run(code, db_dir)
    assert child.returncode == 0, child.stderr
    assert child.stderr == ""
    db = VecDB(db_dir)  # the lock was released
    assert db.get_table_info("t") == (2, 2, "cosine")
    assert db.get_row_by_id("t", 0) == ([1.0, 2.0], {"i": "0"})
    assert db.get_row_by_id("t", 1) == ([3.0, 4.0], {"i": "1"})


def test_database_in_use_at_exit_is_closed_whole(tmp_path):
    db_dir = str(tmp_path / "db")
    child = run(BUSY_DAEMON, db_dir)
    assert child.returncode == 0, child.stderr
    db = VecDB(db_dir)
    _, rows, _ = db.get_table_info("t")
    assert rows >= 50
    for i in range(rows):
        assert db.get_row_by_id("t", i) == ([float(i), 1.0], {"i": str(i)})
    with pytest.raises(RuntimeError, match="^Index out of range$"):
        db.get_row_by_id("t", rows)

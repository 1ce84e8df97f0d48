"""What the brief can hold: a dimension beyond TOML's integers, and a
document nested too deeply to parse, are refused without losing tables."""
import os

import pytest

from tarnvale import VecDB

MAX = 2 ** 63 - 1


@pytest.fixture
def db_dir(tmp_path):
    return str(tmp_path / "db")


def brief_path(db_dir):
    return os.path.join(db_dir, "brief.toml")


@pytest.mark.parametrize("dim", [MAX + 1, 2 ** 64 - 1])
def test_dimension_above_the_brief_limit_is_refused(db_dir, dim):
    db = VecDB(db_dir)
    with pytest.raises(ValueError) as info:
        db.create_table_if_not_exists("huge", dim)
    assert type(info.value) is ValueError
    assert str(info.value) == "Dimension must be at most 9223372036854775807"
    assert db.get_all_keys() == []
    # The brief keeps being saved: a table created afterwards survives reopening.
    assert db.create_table_if_not_exists("later", 2) is True
    db.add("later", [1.0, 2.0], {"i": "0"})
    del db
    db = VecDB(db_dir)
    assert db.get_all_keys() == ["later"]
    assert db.get_row_by_id("later", 0) == ([1.0, 2.0], {"i": "0"})


def test_largest_dimension_is_kept(db_dir):
    db = VecDB(db_dir)
    assert db.create_table_if_not_exists("largest", MAX) is True
    del db
    assert VecDB(db_dir).get_table_info("largest") == (MAX, 0, "cosine")
@pytest.mark.parametrize("levels", [20_000, 150_000])
def test_deeply_dotted_key_is_a_parse_error(db_dir, levels):
    os.makedirs(db_dir)
    text = "x." * levels + "y = 1\n"
    with open(brief_path(db_dir), "w") as f:
        f.write(text)
    with pytest.raises(RuntimeError) as info:
        VecDB(db_dir)
    message = str(info.value)
    assert message.startswith("TOML parse error at line 1, column 1024\n")
    assert message.endswith("exceeded maximum nesting depth of 512\n")
    with open(brief_path(db_dir)) as f:
        assert f.read() == text  # left as it was

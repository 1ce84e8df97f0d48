# Type stub of the `tarnvale` extension module, for editors and type checkers.
# tests/python/test_stub.py holds it to the module's own signatures and docstrings.
#
# Integer parameters (`dim`, `id`, `k`, `ef`) take any object with `__index__`,
# a numpy integer among them; `upper_bound` and vector items take any object
# with `__float__`, else `__index__` (a numpy float, an int).
#
# A broken internal invariant (a bug, never a refused request) raises
# `PanicException`, which derives from BaseException, so `except Exception`
# does not catch it. The class is made at the first such failure and is not
# an attribute of the module, so it is not declared here: catch it through
# BaseException.
from typing import Protocol, SupportsFloat, SupportsIndex, final

__all__ = ["calc_dist", "BareVecTable", "VecDB"]

class _Vector(Protocol):
    # Any sequence of numbers but a str: a list, a tuple, a range, bytes, a
    # 1-D numpy array of float32 or float64 (read at memory speed), ...
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> SupportsFloat | SupportsIndex: ...

class _VectorList(Protocol):
    # A sequence of vectors, a 2-D numpy array among them.
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> _Vector: ...

class _MetadataList(Protocol):
    def __len__(self) -> int: ...
    def __getitem__(self, index: int, /) -> dict[str, str]: ...

def calc_dist(a: _Vector, b: _Vector, dist: str = "cosine") -> float:
    """Calculate the distance between two vectors.

    `dist` can be "l2sqr" or "cosine" (default: "cosine", for RAG).


    - l2sqr: squared Euclidean distance
    - cosine: cosine distance (1 - cosine_similarity) [0.0, 2.0]

    Raises:
        ValueError: If the distance function is invalid."""

@final
class BareVecTable:
    """Bare Vector Database Table.

    Prefer using VecDB to manage multiple tables."""

    def __init__(self, dim: SupportsIndex, dist: str = "cosine") -> None: ...
    def __len__(self) -> int: ...
    def dim(self) -> int:
        """Get the dimension of the vectors."""
    def dist(self) -> str:
        """Get the distance algorithm name."""
    @staticmethod
    def load(path: str) -> BareVecTable:
        """Load an existing index from disk.

        Raises:
            RuntimeError: If the file is not found or the index is corrupted."""
    def save(self, path: str) -> None:
        """Save the index to disk.

        Raises:
            RuntimeError: If the file cannot be written."""
    def add(self, vec: _Vector, metadata: dict[str, str]) -> None:
        """Add a vector to the index.
        Use `batch_add` for better performance."""
    def batch_add(self, vec_list: _VectorList, metadata_list: _MetadataList) -> None:
        """Add multiple vectors to the index.
        Call it with a batch size around 64 to avoid long lock time."""
    def get_row_by_id(self, id: SupportsIndex) -> tuple[list[float], dict[str, str]]:
        """Get the specified row by id."""
    def search(
        self, query: _Vector, k: SupportsIndex, ef: SupportsIndex | None = None,
        upper_bound: SupportsFloat | SupportsIndex | None = None
    ) -> list[tuple[dict[str, str], float]]:
        """Search for the nearest neighbors of a vector.

        Returns a list of (metadata, distance) pairs."""

@final
class VecDB:
    """Vector Database.

    Prefer using this to manage multiple tables.


    Ensures:
    - Auto-save. The database will be saved to disk when necessary.
    - Thread-safe. Read and write operations are atomic.
    - Unique. Only one manager for each database."""

    def __init__(self, dir: str) -> None: ...
    def create_table_if_not_exists(self, key: str, dim: SupportsIndex, dist: str = "cosine") -> bool:
        """Create a new table if it does not exist.

        Raises:
            ValueError: If the distance function is invalid."""
    def get_table_info(self, key: str) -> tuple[int, int, str]:
        """Get table info.

        Returns:
           (dim, len, dist)"""
    def delete_table(self, key: str) -> bool:
        """Delete a table and wait for all operations to finish.
        Returns false if the table does not exist."""
    def get_all_keys(self) -> list[str]:
        """Get all table names."""
    def get_cached_tables(self) -> list[str]:
        """Returns a list of table keys that are cached."""
    def remove_cached_table(self, key: str) -> None:
        """Remove a table from the cache.
        Does nothing if the table is not cached."""
    def add(self, key: str, vec: _Vector, metadata: dict[str, str]) -> None:
        """Add a vector to the table.
        Use `batch_add` for better performance."""
    def batch_add(self, key: str, vec_list: _VectorList, metadata_list: _MetadataList) -> None:
        """Add multiple vectors to the table."""
    def get_row_by_id(self, key: str, id: SupportsIndex) -> tuple[list[float], dict[str, str]]:
        """Get the specified row by id."""
    def search(
        self, key: str, query: _Vector, k: SupportsIndex, ef: SupportsIndex | None = None,
        upper_bound: SupportsFloat | SupportsIndex | None = None
    ) -> list[tuple[dict[str, str], float]]:
        """Search for the nearest neighbors of a vector.
        Returns a list of (metadata, distance) pairs."""
    def join_search(
        self, key_list: set[str] | frozenset[str], query: _Vector, k: SupportsIndex,
        ef: SupportsIndex | None = None, upper_bound: SupportsFloat | SupportsIndex | None = None
    ) -> list[tuple[str, dict[str, str], float]]:
        """Search for the nearest neighbors of a vector in multiple tables.
        Returns a list of (table_name, metadata, distance) pairs."""

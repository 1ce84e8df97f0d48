#include "python/vec_db.h"

#include <chrono>
#include <map>
#include <thread>

#include "database/vec_db_manager.h"
#include "python/call.h"

namespace tarnvale::python {

namespace {

using Db = VecDBManager;

// Every VecDB object whose database is still open, by its manager, so that
// interpreter exit can close what deallocation did not. Read and changed only
// with the interpreter lock held; process-wide and never released.
std::map<const Db*, PyObject*>& open_databases() {
  static auto* open = new std::map<const Db*, PyObject*>();
  return *open;
}

// --- Operations. Their parameter types choose the argument conversions.

std::unique_ptr<Db> create(std::string dir) {
  check_path(dir);
  return Db::create(std::move(dir));
}

bool create_table_if_not_exists(Db& db, std::string key, uint64_t dim, DistanceAlgorithm dist) {
  return db.create_table_if_not_exists(key, dim, dist);
}

VecTableBrief get_table_info(Db& db, std::string key) {
  std::optional<VecTableBrief> info = db.get_table_info(key);
  if (!info) raise(PyExc_RuntimeError, "Table not found");
  return *info;
}

bool delete_table(Db& db, std::string key) { return db.delete_table(key); }

std::vector<std::string> get_all_keys(Db& db) { return db.get_all_keys(); }

std::vector<std::string> get_cached_tables(Db& db) { return db.get_cached_tables(); }

void remove_cached_table(Db& db, std::string key) { db.remove_cached_table(key); }

void add(Db& db, std::string key, std::vector<float> vec, MetadataMap metadata) {
  db.add(key, std::move(vec), std::move(metadata));
}

void batch_add(Db& db, std::string key, RowMatrix vec_list,
               std::vector<MetadataMap> metadata_list) {
  db.batch_add(key, std::move(vec_list), std::move(metadata_list));
}

std::pair<std::vector<float>, MetadataMap> get_row_by_id(Db& db, std::string key, uint64_t id) {
  return db.get_row_by_id(key, id);
}

// The hits' metadata is copied while the table's lock is held: building the
// Python objects can run Python code (a collection's finalizers), which must
// find neither the lock taken nor the table's maps about to change.
CopiedHits search(Db& db, std::string key, std::vector<float> query, uint64_t k,
                  std::optional<uint64_t> ef, std::optional<float> upper_bound) {
  return db.search_copied(key, query, k, ef, upper_bound);
}

std::vector<JoinSearchHit> join_search(Db& db, std::set<std::string> key_list,
                                       std::vector<float> query, uint64_t k,
                                       std::optional<uint64_t> ef,
                                       std::optional<float> upper_bound) {
  return db.join_search(key_list, query, k, ef, upper_bound);
}

// Deallocation closes the database: final saves, then the lock is released.
// Interpreter exit closes the databases left open the same way.
void close(Db& db) {
  open_databases().erase(&db);
  db.close();
}

// --- Parameter descriptions.

constexpr Signature kNewSig{"VecDB", {"dir"}, 1, 1};
constexpr Signature kCreateSig{"VecDB.create_table_if_not_exists", {"key", "dim", "dist"}, 3, 2};
constexpr Signature kInfoSig{"VecDB.get_table_info", {"key"}, 1, 1};
constexpr Signature kDeleteSig{"VecDB.delete_table", {"key"}, 1, 1};
constexpr Signature kRemoveCachedSig{"VecDB.remove_cached_table", {"key"}, 1, 1};
constexpr Signature kAddSig{"VecDB.add", {"key", "vec", "metadata"}, 3, 3};
constexpr Signature kBatchAddSig{"VecDB.batch_add", {"key", "vec_list", "metadata_list"}, 3, 3};
constexpr Signature kGetRowSig{"VecDB.get_row_by_id", {"key", "id"}, 2, 2};
constexpr Signature kSearchSig{"VecDB.search", {"key", "query", "k", "ef", "upper_bound"}, 5, 3};
constexpr Signature kJoinSearchSig{
    "VecDB.join_search", {"key_list", "query", "k", "ef", "upper_bound"}, 5, 3};

// tp_new: the constructor's entry, then the new object is registered.
PyObject* new_vec_db(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  PyObject* obj = new_entry<kNewSig, create>(type, args, kwargs);
  if (obj == nullptr) return nullptr;
  try {
    open_databases().emplace(Instance<Db>::from(obj)->held.get(), obj);
  } catch (...) {
    Py_DECREF(obj);  // closes the database just opened
    PyErr_NoMemory();
    return nullptr;
  }
  return obj;
}

// Every VecDB method shares the object: the manager orders its own calls.
template <const Signature& Sig, auto Op>
PyCFunction shared_method() {
  return as_cfunction(method_entry<Sig, Access::kShared, Op>);
}

PyMethodDef kMethods[] = {
    {"create_table_if_not_exists", shared_method<kCreateSig, create_table_if_not_exists>(),
     kWithArgs,
     "create_table_if_not_exists($self, key, dim, dist=\"cosine\")\n--\n\n"
     "Create a new table if it does not exist.\n\nRaises:\n"
     "    ValueError: If the distance function is invalid."},
    {"get_table_info", shared_method<kInfoSig, get_table_info>(), kWithArgs,
     "get_table_info($self, key)\n--\n\nGet table info.\n\nReturns:\n   (dim, len, dist)"},
    {"delete_table", shared_method<kDeleteSig, delete_table>(), kWithArgs,
     "delete_table($self, key)\n--\n\nDelete a table and wait for all operations to finish.\n"
     "Returns false if the table does not exist."},
    {"get_all_keys", noargs_entry<Access::kShared, get_all_keys>, METH_NOARGS,
     "get_all_keys($self)\n--\n\nGet all table names."},
    {"get_cached_tables", noargs_entry<Access::kShared, get_cached_tables>, METH_NOARGS,
     "get_cached_tables($self)\n--\n\nReturns a list of table keys that are cached."},
    {"remove_cached_table", shared_method<kRemoveCachedSig, remove_cached_table>(), kWithArgs,
     "remove_cached_table($self, key)\n--\n\nRemove a table from the cache.\n"
     "Does nothing if the table is not cached."},
    {"add", shared_method<kAddSig, add>(), kWithArgs,
     "add($self, key, vec, metadata)\n--\n\nAdd a vector to the table.\n"
     "Use `batch_add` for better performance."},
    {"batch_add", shared_method<kBatchAddSig, batch_add>(), kWithArgs,
     "batch_add($self, key, vec_list, metadata_list)\n--\n\nAdd multiple vectors to the table."},
    {"get_row_by_id", shared_method<kGetRowSig, get_row_by_id>(), kWithArgs,
     "get_row_by_id($self, key, id)\n--\n\nGet the specified row by id."},
    {"search", shared_method<kSearchSig, search>(), kWithArgs,
     "search($self, key, query, k, ef=None, upper_bound=None)\n--\n\n"
     "Search for the nearest neighbors of a vector.\n"
     "Returns a list of (metadata, distance) pairs."},
    {"join_search", shared_method<kJoinSearchSig, join_search>(), kWithArgs,
     "join_search($self, key_list, query, k, ef=None, upper_bound=None)\n--\n\n"
     "Search for the nearest neighbors of a vector in multiple tables.\n"
     "Returns a list of (table_name, metadata, distance) pairs."},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyRef make_vec_db_type() {
  // Composed once; the type keeps its own copy.
  static const std::string doc = combined_doc(
      "VecDB", "(dir)",
      "Vector Database.\n\nPrefer using this to manage multiple tables.\n\n\nEnsures:\n"
      "- Auto-save. The database will be saved to disk when necessary.\n"
      "- Thread-safe. Read and write operations are atomic.\n"
      "- Unique. Only one manager for each database.");
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<Db, close>)},
      {Py_tp_new, reinterpret_cast<void*>(new_vec_db)},
      {Py_tp_methods, kMethods},
      {0, nullptr},
  };
  PyType_Spec spec = {"tarnvale.VecDB", static_cast<int>(sizeof(Instance<Db>)), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  return check(PyType_FromSpec(&spec));
}

void close_open_databases() noexcept {
  std::map<const Db*, PyObject*>& open = open_databases();
  while (!open.empty()) {
    PyObject* obj = open.begin()->second;
    open.erase(open.begin());
    PyRef keep = PyRef::borrow(obj);  // alive while the lock is released below
    auto* inst = Instance<Db>::from(obj);
    // A call that is converting its arguments in another thread (running
    // Python code there) still uses the manager: let it finish, for a while.
    for (int i = 0; inst->borrow != 0 && i < 1000; ++i) {
      Py_BEGIN_ALLOW_THREADS
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
      Py_END_ALLOW_THREADS
    }
    if (inst->borrow != 0 || !inst->held) continue;
    // Taken out of the object first: a later call on it fails instead of
    // reaching a closed manager, and its deallocation closes nothing.
    std::unique_ptr<Db> db = std::move(inst->held);
    try {
      close(*db);
    } catch (...) {
      set_error_from_current_exception();
      PyErr_WriteUnraisable(obj);
    }
  }
}

}  // namespace tarnvale::python

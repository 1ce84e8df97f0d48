/*
 * Defines the Python class tarnvale.BareVecTable, which holds one MetadataIndex, and the module
 * function calc_dist. Each operation below is a plain function whose parameter types pick the
 * argument conversions in call.h. The method table pairs each operation with a Signature and an
 * entry template, which binds the arguments, borrows the instance shared or exclusive, converts
 * them and runs the operation. make_bare_vec_table_type assembles the class from slots, and load
 * builds its instance through ClassObject<Table>::type, so that pointer must already hold the
 * built class.
 */
#include "python/bare_vec_table.h"

#include "database/metadata_index.h"
#include "python/call.h"

namespace tarnvale::python {

namespace {

using Table = MetadataIndex;

// --- Operations. Their parameter types choose the argument conversions.

std::unique_ptr<Table> create(uint64_t dim, DistanceAlgorithm dist) {
  // new_entry passes the returned table to make_instance for the type being constructed; if
  // allocation fails there, the table is destroyed.
  return std::make_unique<Table>(Table::create(dim, dist));
}

uint64_t dim(const Table& table) { return table.dim(); }

DistanceAlgorithm dist(const Table& table) { return table.dist(); }

PyRef load(std::string path) {
  // A path with a NUL byte is refused with DbError before the file is read.
  check_path(path);
  auto table = std::make_unique<Table>(Table::load(path));
  try {
    return make_instance(ClassObject<Table>::type, std::move(table));
  } catch (const PythonError&) {
    // The pending MemoryError is discarded, and the failure is reported by panic instead.
    PyErr_Clear();
    panic("Failed to create the BareVecTable object of a loaded table.");
  }
}

void save(const Table& table, std::string path) {
  check_path(path);
  // Saving only reads the table, so its entry takes a shared borrow and may run alongside
  // searches.
  table.save_replacing(path);
}

void add(Table& table, std::vector<float> vec, MetadataMap metadata) {
  table.add(std::move(vec), std::move(metadata));
}

// The rows may view a numpy array's memory, which stays exported until this call returns, because
// convert_and_run keeps the raw values alive.
void batch_add(Table& table, RowMatrix vec_list, std::vector<MetadataMap> metadata_list) {
  table.batch_add(std::move(vec_list), std::move(metadata_list));
}

std::pair<std::vector<float>, MetadataMap> get_row_by_id(const Table& table, uint64_t id) {
  return table.get_row_by_id(id);
}

// The hits read the metadata in place: the call's shared borrow keeps the
// table unchanged until they have become Python objects.
std::vector<SearchHitRef> search(const Table& table, std::vector<float> query, uint64_t k,
                                 std::optional<uint64_t> ef, std::optional<float> upper_bound) {
  // An omitted or None ef or upper_bound reaches the table as nullopt.
  return table.search_in_place(query, k, ef, upper_bound);
}

uint64_t length(const Table& table) { return table.len(); }

float calc_dist(std::vector<float> a, std::vector<float> b, DistanceAlgorithm dist) {
  // The distance name is parsed only after a and b were converted, so a bad vector is reported
  // before a bad name.
  return DistanceAdapter::distance(dist, a, b);
}

// Destroying a bare table writes nothing.
void close(Table&) {}

// --- Parameter descriptions.

constexpr Signature kNewSig{"BareVecTable", {"dim", "dist"}, 2, 1};
constexpr Signature kLoadSig{"BareVecTable.load", {"path"}, 1, 1};
constexpr Signature kSaveSig{"BareVecTable.save", {"path"}, 1, 1};
constexpr Signature kAddSig{"BareVecTable.add", {"vec", "metadata"}, 2, 2};
constexpr Signature kBatchAddSig{"BareVecTable.batch_add", {"vec_list", "metadata_list"}, 2, 2};
constexpr Signature kGetRowSig{"BareVecTable.get_row_by_id", {"id"}, 1, 1};
// The last two numbers are the parameter count and how many leading parameters are required: 4 and
// 2 leave ef and upper_bound optional.
constexpr Signature kSearchSig{"BareVecTable.search", {"query", "k", "ef", "upper_bound"}, 4, 2};
// With 3 and 2, dist may be omitted, and its DistanceAlgorithm kind then gives "cosine"; kNewSig's
// 2 and 1 do the same for the constructor.
constexpr Signature kCalcDistSig{"calc_dist", {"a", "b", "dist"}, 3, 2};

// add and batch_add take an exclusive borrow, so calling either while another call holds the table
// raises RuntimeError; the all-null entry ends the table.
PyMethodDef kMethods[] = {
    {"dim", noargs_entry<Access::kShared, dim>, METH_NOARGS,
     "dim($self)\n--\n\nGet the dimension of the vectors."},
    {"dist", noargs_entry<Access::kShared, dist>, METH_NOARGS,
     "dist($self)\n--\n\nGet the distance algorithm name."},
    {"load", as_cfunction(function_entry<kLoadSig, load>), kWithArgs | METH_STATIC,
     "load(path)\n--\n\nLoad an existing index from disk.\n\nRaises:\n"
     "    RuntimeError: If the file is not found or the index is corrupted."},
    {"save", as_cfunction(method_entry<kSaveSig, Access::kShared, save>), kWithArgs,
     "save($self, path)\n--\n\nSave the index to disk.\n\nRaises:\n"
     "    RuntimeError: If the file cannot be written."},
    {"add", as_cfunction(method_entry<kAddSig, Access::kExclusive, add>), kWithArgs,
     "add($self, vec, metadata)\n--\n\nAdd a vector to the index.\n"
     "Use `batch_add` for better performance."},
    {"batch_add", as_cfunction(method_entry<kBatchAddSig, Access::kExclusive, batch_add>),
     kWithArgs,
     "batch_add($self, vec_list, metadata_list)\n--\n\nAdd multiple vectors to the index.\n"
     "Call it with a batch size around 64 to avoid long lock time."},
    {"get_row_by_id", as_cfunction(method_entry<kGetRowSig, Access::kShared, get_row_by_id>),
     kWithArgs, "get_row_by_id($self, id)\n--\n\nGet the specified row by id."},
    {"search", as_cfunction(method_entry<kSearchSig, Access::kShared, search>), kWithArgs,
     "search($self, query, k, ef=None, upper_bound=None)\n--\n\n"
     "Search for the nearest neighbors of a vector.\n\n"
     "Returns a list of (metadata, distance) pairs."},
    {nullptr, nullptr, 0, nullptr},
};

// calc_dist has no METH_STATIC, since it is bound to the module, whose object function_entry
// ignores.
PyMethodDef kCalcDistDef = {
    "calc_dist", as_cfunction(function_entry<kCalcDistSig, calc_dist>), kWithArgs,
    "calc_dist(a, b, dist=\"cosine\")\n--\n\nCalculate the distance between two vectors.\n\n"
    "`dist` can be \"l2sqr\" or \"cosine\" (default: \"cosine\", for RAG).\n\n\n"
    "- l2sqr: squared Euclidean distance\n"
    "- cosine: cosine distance (1 - cosine_similarity) [0.0, 2.0]\n\n"
    "Raises:\n    ValueError: If the distance function is invalid."};

}  // namespace

PyRef make_bare_vec_table_type() {
  // Composed once; the type keeps its own copy.
  static const std::string doc =
      combined_doc("BareVecTable", "(dim, dist=\"cosine\")",
                   "Bare Vector Database Table.\n\nPrefer using VecDB to manage multiple tables.");
  // Deallocation runs close, which does nothing, and then destroys the table; the length slot
  // makes len() report the row count.
  PyType_Slot slots[] = {
      {Py_tp_doc, const_cast<char*>(doc.c_str())},
      {Py_tp_dealloc, reinterpret_cast<void*>(dealloc_entry<Table, close>)},
      {Py_tp_new, reinterpret_cast<void*>(new_entry<kNewSig, create>)},
      {Py_mp_length, reinterpret_cast<void*>(length_entry<length>)},
      {Py_tp_methods, kMethods},
      {0, nullptr},
  };
  // The size covers the object header, the borrow counter and the owning pointer; without
  // Py_TPFLAGS_BASETYPE, the class cannot be subclassed.
  PyType_Spec spec = {"tarnvale.BareVecTable", static_cast<int>(sizeof(Instance<Table>)), 0,
                      Py_TPFLAGS_DEFAULT, slots};
  // check throws PythonError when the interpreter could not build the type.
  return check(PyType_FromSpec(&spec));
}

// The entry is a static object, so the pointer stays valid for the life of the process.
PyMethodDef* calc_dist_def() { return &kCalcDistDef; }

}  // namespace tarnvale::python

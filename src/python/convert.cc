#include "python/convert.h"

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <memory>

#include "database/db_error.h"

namespace tarnvale::python {

namespace {

// A sequence's reported length only reserves room; a length far beyond what
// the iteration can yield must not make the reservation itself fail.
constexpr Py_ssize_t kMaxReserve = Py_ssize_t{1} << 20;

// Half an ulp above FLT_MAX: from here on a double rounds to infinity.
constexpr double kF32OverflowBound = 0x1.ffffffp127;

// Raises TypeError "'{}' object cannot be converted to '{}'".
[[noreturn]] void raise_cannot_convert(PyObject* obj, const char* target) {
  PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(obj));
  PyRef qualname(PyObject_GetAttrString(type, "__qualname__"));
  if (!qualname) {
    PyErr_Clear();
    qualname = check(PyUnicode_FromString(Py_TYPE(obj)->tp_name));
  }
  PyRef message = check(
      PyUnicode_FromFormat("'%S' object cannot be converted to '%s'", qualname.get(), target));
  PyErr_SetObject(PyExc_TypeError, message.get());
  throw PythonError{};
}

uint64_t long_to_u64(PyObject* obj) {
  unsigned long long value = PyLong_AsUnsignedLongLong(obj);
  if (value == static_cast<unsigned long long>(-1) && PyErr_Occurred()) throw PythonError{};
  return static_cast<uint64_t>(value);
}

// Reads any sequence but a `str` through the iteration protocol: its
// reported length (capped) goes to `reserve`, each item to `take`.
template <typename ReserveFn, typename TakeFn>
void for_each_item(PyObject* obj, ReserveFn reserve, TakeFn take) {
  if (PyUnicode_Check(obj)) raise(PyExc_TypeError, "Can't extract `str` to `Vec`");
  if (!PySequence_Check(obj)) raise_cannot_convert(obj, "Sequence");
  Py_ssize_t reported = PySequence_Size(obj);
  if (reported < 0) {
    PyErr_Clear();
  } else {
    reserve(static_cast<size_t>(std::min(reported, kMaxReserve)));
  }
  PyRef iter = check(PyObject_GetIter(obj));
  while (PyObject* raw = PyIter_Next(iter.get())) {
    PyRef item(raw);
    take(item.get());
  }
  if (PyErr_Occurred()) throw PythonError{};
}

// for_each_item into a vector, each item converted with `convert_item`.
template <typename T, typename ItemFn>
std::vector<T> read_sequence(PyObject* obj, ItemFn convert_item) {
  std::vector<T> out;
  for_each_item(
      obj, [&](size_t n) { out.reserve(n); },
      [&](PyObject* item) { out.push_back(convert_item(item)); });
  return out;
}

// Whether any of the floats is a signalling NaN (quiet bit clear).
bool has_signalling_nan(const float* values, size_t count) {
  bool found = false;
  for (size_t i = 0; i < count; ++i) {
    uint32_t bits;
    std::memcpy(&bits, values + i, sizeof(bits));
    found |= (bits & 0x7fc00000u) == 0x7f800000u && (bits & 0x003fffffu) != 0;
  }
  return found;
}

}  // namespace

// A numpy array's memory, exported through the buffer protocol and released
// on every exit.
//
// Only an exact `numpy.ndarray` (numpy's own static type, recognised by name
// so that the module neither links against nor imports numpy) of native
// float32 or float64 items in C order is read this way, and it gives the very
// floats that iterating over its items gives: a float64 item is a `float`
// rounded by round_to_f32, a float32 item reaches it widened to a double.
// Everything else, subclasses and other item types included, keeps the
// iteration path and so its behaviour and messages.
class NumpyFloats {
 public:
  // Exports `obj` when it is such an array of `ndim` dimensions; otherwise
  // holds nothing, with no exception pending.
  NumpyFloats(PyObject* obj, int ndim) {
    PyTypeObject* type = Py_TYPE(obj);
    if (std::strcmp(type->tp_name, "numpy.ndarray") != 0 ||
        (type->tp_flags & Py_TPFLAGS_HEAPTYPE) != 0) {
      return;
    }
    if (PyObject_GetBuffer(obj, &view_, PyBUF_C_CONTIGUOUS | PyBUF_FORMAT) < 0) {
      PyErr_Clear();  // Not contiguous in C order: iteration reads it.
      return;
    }
    held_ = true;
    // No byte-order prefix means native order and alignment.
    bool f64 = std::strcmp(view_.format, "d") == 0 && view_.itemsize == sizeof(double);
    bool f32 = std::strcmp(view_.format, "f") == 0 && view_.itemsize == sizeof(float);
    if (view_.ndim == ndim && (f64 || f32)) item_size_ = static_cast<size_t>(view_.itemsize);
  }
  ~NumpyFloats() {
    if (held_) PyBuffer_Release(&view_);
  }
  NumpyFloats(const NumpyFloats&) = delete;
  NumpyFloats& operator=(const NumpyFloats&) = delete;

  // Whether the array is read from memory.
  bool usable() const { return item_size_ != 0; }
  size_t dim(int i) const { return static_cast<size_t>(view_.shape[i]); }

  // The array's own floats when they are exactly what read() would give
  // (float32, aligned, no signalling NaN), else null.
  const float* floats(size_t count) const {
    if (item_size_ != sizeof(float)) return nullptr;
    if (reinterpret_cast<uintptr_t>(view_.buf) % alignof(float) != 0) return nullptr;
    const auto* values = static_cast<const float*>(view_.buf);
    return has_signalling_nan(values, count) ? nullptr : values;
  }

  // Converts `count` items from item `first` on into `out`.
  void read(size_t first, size_t count, float* out) const {
    const char* src = static_cast<const char*>(view_.buf) + first * item_size_;
    if (item_size_ == sizeof(double)) {
      for (size_t i = 0; i < count; ++i) {
        double value;
        std::memcpy(&value, src + i * sizeof(double), sizeof(double));
        out[i] = round_to_f32(value);
      }
      return;
    }
    std::memcpy(out, src, count * sizeof(float));
    for (size_t i = 0; i < count; ++i) {
      // Widening to a double quiets a signalling NaN (sets its quiet bit);
      // every other float32 comes back from the double unchanged.
      if (std::isnan(out[i])) {
        uint32_t bits;
        std::memcpy(&bits, &out[i], sizeof(bits));
        bits |= uint32_t{1} << 22;
        std::memcpy(&out[i], &bits, sizeof(bits));
      }
    }
  }

 private:
  Py_buffer view_{};
  bool held_ = false;
  size_t item_size_ = 0;
};

namespace {

// Reads one vector, as to_vector does, as the next row of `out`.
void read_row(PyObject* obj, RowMatrixBuilder& out) {
  NumpyFloats array(obj, 1);
  if (array.usable()) {
    array.read(0, array.dim(0), out.extend(array.dim(0)));
  } else {
    for_each_item(
        obj, [](size_t) {}, [&](PyObject* item) { out.push(to_f32(item)); });
  }
  out.end_row();
}

}  // namespace

VectorList::VectorList() = default;
VectorList::~VectorList() = default;
VectorList::VectorList(VectorList&&) noexcept = default;
VectorList& VectorList::operator=(VectorList&&) noexcept = default;

std::string to_text(PyObject* obj) {
  if (!PyUnicode_Check(obj)) raise_cannot_convert(obj, "PyString");
  Py_ssize_t size = 0;
  const char* data = PyUnicode_AsUTF8AndSize(obj, &size);
  if (data == nullptr) throw PythonError{};
  return std::string(data, static_cast<size_t>(size));
}

uint64_t to_u64(PyObject* obj) {
  if (PyLong_Check(obj)) return long_to_u64(obj);
  PyRef index = check(PyNumber_Index(obj));
  return long_to_u64(index.get());
}

float round_to_f32(double value) {
  if (std::isnan(value)) return static_cast<float>(value);
  double magnitude = std::fabs(value);
  if (magnitude > static_cast<double>(FLT_MAX)) {
    // The cast is only defined within the float range; settle the rest here.
    float limit = magnitude >= kF32OverflowBound ? std::numeric_limits<float>::infinity() : FLT_MAX;
    return value < 0 ? -limit : limit;
  }
  return static_cast<float>(value);
}

float to_f32(PyObject* obj) {
  if (PyFloat_Check(obj)) return round_to_f32(PyFloat_AS_DOUBLE(obj));
  double value = PyFloat_AsDouble(obj);
  if (value == -1.0 && PyErr_Occurred()) throw PythonError{};
  return round_to_f32(value);
}

std::vector<float> to_vector(PyObject* obj) {
  NumpyFloats array(obj, 1);
  if (array.usable()) {
    std::vector<float> out(array.dim(0));
    array.read(0, out.size(), out.data());
    return out;
  }
  return read_sequence<float>(obj, to_f32);
}

VectorList to_vector_list(PyObject* obj) {
  VectorList out;
  auto array = std::make_unique<NumpyFloats>(obj, 2);
  if (array->usable()) {
    out.source_ = std::move(array);
    return out;
  }
  RowMatrixBuilder block;
  for_each_item(
      obj, [&](size_t n) { block.expect_rows(n); }, [&](PyObject* item) { read_row(item, block); });
  out.rows_ = std::move(block).finish();
  return out;
}

RowMatrix VectorList::take_rows() {
  if (!source_) return std::move(rows_);
  const size_t rows = source_->dim(0);
  const size_t dim = source_->dim(1);
  if (const float* values = source_->floats(rows * dim)) return RowMatrix::view(values, rows, dim);
  std::vector<float> block(rows * dim);
  source_->read(0, block.size(), block.data());
  return RowMatrix::owning(std::move(block), rows, dim);
}

MetadataMap to_metadata(PyObject* obj) {
  if (!PyDict_Check(obj)) raise_cannot_convert(obj, "PyDict");
  MetadataMap out;
  Py_ssize_t pos = 0;
  PyObject* key = nullptr;
  PyObject* value = nullptr;
  while (PyDict_Next(obj, &pos, &key, &value)) {
    // Hold both: raising a conversion error can run Python code.
    PyRef key_ref = PyRef::borrow(key);
    PyRef value_ref = PyRef::borrow(value);
    std::string key_text = to_text(key_ref.get());
    std::string value_text = to_text(value_ref.get());
    // Equal texts from distinct str subclass keys: the later entry wins.
    out.insert_or_assign(std::move(key_text), std::move(value_text));
  }
  return out;
}

std::vector<MetadataMap> to_metadata_list(PyObject* obj) {
  return read_sequence<MetadataMap>(obj, to_metadata);
}

std::set<std::string> to_text_set(PyObject* obj) {
  if (!PyAnySet_Check(obj)) raise_cannot_convert(obj, "PySet");
  std::set<std::string> out;
  PyRef iter = check(PyObject_GetIter(obj));
  while (PyObject* raw = PyIter_Next(iter.get())) {
    PyRef item(raw);
    out.insert(to_text(item.get()));
  }
  if (PyErr_Occurred()) throw PythonError{};
  return out;
}

void check_path(const std::string& path) {
  if (path.find('\0') != std::string::npos) throw DbError("Path contains a NUL byte");
}

DistanceAlgorithm parse_distance(const std::string& name) {
  if (name == "cosine") return DistanceAlgorithm::Cosine;
  if (name == "l2sqr") return DistanceAlgorithm::L2Sqr;
  raise(PyExc_ValueError, "Invalid distance function");
}

const char* argument_distance_name(DistanceAlgorithm dist) {
  return dist == DistanceAlgorithm::L2Sqr ? "l2sqr" : "cosine";
}

void rename_argument_error(const char* param) noexcept {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;
  PyErr_Fetch(&type, &value, &traceback);
  if (type == nullptr) return;
  PyErr_NormalizeException(&type, &value, &traceback);
  if (value == nullptr || Py_TYPE(value) != reinterpret_cast<PyTypeObject*>(PyExc_TypeError)) {
    PyErr_Restore(type, value, traceback);
    return;
  }
  PyObject* text = PyObject_Str(value);
  PyObject* renamed = nullptr;
  if (text != nullptr) {
    PyObject* message = PyUnicode_FromFormat("argument '%s': %U", param, text);
    if (message != nullptr) {
      renamed = PyObject_CallOneArg(PyExc_TypeError, message);
      Py_DECREF(message);
    }
    Py_DECREF(text);
  }
  if (renamed == nullptr) {
    // Could not build the new error (memory): keep the failure that did happen.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
    return;
  }
  PyException_SetCause(renamed, PyException_GetCause(value));
  Py_XDECREF(type);
  Py_XDECREF(value);
  Py_XDECREF(traceback);
  Py_INCREF(PyExc_TypeError);
  PyErr_Restore(PyExc_TypeError, renamed, nullptr);
}

// --- Results.

PyRef to_python(PyRef obj) { return obj; }

PyRef to_python(bool value) { return PyRef::borrow(value ? Py_True : Py_False); }

PyRef to_python(uint64_t value) {
  return check(PyLong_FromUnsignedLongLong(static_cast<unsigned long long>(value)));
}

PyRef to_python(float value) { return check(PyFloat_FromDouble(static_cast<double>(value))); }

PyRef to_python(DistanceAlgorithm dist) { return check(PyUnicode_FromString(argument_distance_name(dist))); }

PyRef to_python(const std::string& text) {
  return check(PyUnicode_FromStringAndSize(text.data(), static_cast<Py_ssize_t>(text.size())));
}

namespace {

// A dict of the (key, value) pairs in [first, last), in that order.
template <typename Iter>
PyRef metadata_dict(Iter first, Iter last) {
  PyRef dict = check(PyDict_New());
  for (; first != last; ++first) {
    PyRef k = to_python(first->first);
    PyRef v = to_python(first->second);
    if (PyDict_SetItem(dict.get(), k.get(), v.get()) < 0) throw PythonError{};
  }
  return dict;
}

// One search hit: (metadata, distance).
PyRef hit_pair(PyRef metadata, float distance) {
  PyRef value = to_python(distance);
  PyRef pair = check(PyTuple_New(2));
  PyTuple_SET_ITEM(pair.get(), 0, metadata.release());
  PyTuple_SET_ITEM(pair.get(), 1, value.release());
  return pair;
}

}  // namespace

PyRef to_python(const MetadataMap& metadata) {
  // std::map iterates in ascending byte order, and a dict keeps insertion order.
  return metadata_dict(metadata.begin(), metadata.end());
}

PyRef to_python(const VecTableBrief& brief) { return make_tuple(brief.dim, brief.len, brief.dist); }

PyRef to_python(const JoinSearchHit& hit) { return make_tuple(hit.table, hit.metadata, hit.distance); }

PyRef to_python(const SearchHitRef& hit) {
  return hit_pair(to_python(*hit.metadata), hit.distance);
}

PyRef to_python(const CopiedHits& found) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(found.hits.size())));
  auto first = found.entries.begin();
  for (size_t i = 0; i < found.hits.size(); ++i) {
    auto last = found.entries.begin() + static_cast<ptrdiff_t>(found.hits[i].entries_end);
    PyRef pair = hit_pair(metadata_dict(first, last), found.hits[i].distance);
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), pair.release());
    first = last;
  }
  return list;
}

}  // namespace tarnvale::python

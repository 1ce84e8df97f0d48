// Conversions between Python objects and the values of the C++ layers.
//
// Argument conversions throw PythonError with the interpreter's exception
// set; they never run an operation. Result conversions return new objects.
#ifndef TARNVALE_PYTHON_CONVERT_H_
#define TARNVALE_PYTHON_CONVERT_H_

#include "python/py_ref.h"

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "common/row_matrix.h"
#include "database/brief.h"
#include "database/metadata_index.h"
#include "database/vec_db_manager.h"
#include "distance/distance.h"

namespace tarnvale::python {

class NumpyFloats;

// A list of vectors as one block of rows. A numpy array read from memory
// keeps its buffer exported (so the array cannot be resized) for as long as
// this value lives, which the call procedure makes the whole call.
class VectorList {
 public:
  VectorList();
  ~VectorList();
  VectorList(VectorList&&) noexcept;
  VectorList& operator=(VectorList&&) noexcept;

  // The rows, once every argument is converted. An array's floats are
  // checked, then viewed or read, only now: converting a later argument can
  // run Python code that writes the array (a signalling NaN, say, that the
  // read would have quieted). A view stays valid while this value lives.
  RowMatrix take_rows();

 private:
  friend VectorList to_vector_list(PyObject* obj);
  RowMatrix rows_;                       // the rows of anything but such an array
  std::unique_ptr<NumpyFloats> source_;  // the array, if one
};

// --- Arguments.

// A `str` (or subclass) as UTF-8.
std::string to_text(PyObject* obj);
// An `int` (or subclass) directly, anything else through `__index__`.
uint64_t to_u64(PyObject* obj);
// A `float` (or subclass) directly, anything else through the interpreter's
// conversion to float; then rounded to the nearest 32-bit float.
float to_f32(PyObject* obj);
// Any sequence but a `str`, read through iteration; a numpy array of float32
// or float64 in C order (1-D here, 2-D for a list) is read from its memory,
// with the same floats. A list's rows go into one block as they are read
// (rows of differing lengths are kept as RowMatrix says); a float32 array
// whose floats are already those values is viewed, not copied.
std::vector<float> to_vector(PyObject* obj);
VectorList to_vector_list(PyObject* obj);
// A `dict` (or subclass) of `str` to `str`.
MetadataMap to_metadata(PyObject* obj);
std::vector<MetadataMap> to_metadata_list(PyObject* obj);
// A `set` or `frozenset` (or subclass) of `str`, sorted, without repeats.
std::set<std::string> to_text_set(PyObject* obj);

// Refuses, with DbError, a file-system path that holds a NUL byte: the
// operating system would read it only up to that byte and so reach another
// file than the one named.
void check_path(const std::string& path);

// The Python API's spelling of a distance, "cosine" or "l2sqr" (the brief
// spells them otherwise): parsed byte for byte, anything else raising
// ValueError, and written back the same way.
DistanceAlgorithm parse_distance(const std::string& name);
const char* argument_distance_name(DistanceAlgorithm dist);

// Rounds a double to the nearest float, ties to even; out of range gives the
// infinity of its sign and NaN stays NaN.
float round_to_f32(double value);

// Called with an argument's conversion failure pending: an exception of
// exactly TypeError becomes TypeError "argument '{param}': {message}" that
// keeps the original's cause; any other exception is left as it is.
void rename_argument_error(const char* param) noexcept;

// --- Results.

PyRef to_python(PyRef obj);
PyRef to_python(bool value);
PyRef to_python(uint64_t value);
PyRef to_python(float value);
PyRef to_python(DistanceAlgorithm dist);
PyRef to_python(const std::string& text);
PyRef to_python(const MetadataMap& metadata);
PyRef to_python(const VecTableBrief& brief);
PyRef to_python(const JoinSearchHit& hit);
// (metadata, distance), the metadata read where the table keeps it.
PyRef to_python(const SearchHitRef& hit);
// A list of (metadata, distance) pairs.
PyRef to_python(const CopiedHits& found);
template <typename A, typename B>
PyRef to_python(const std::pair<A, B>& pair);
template <typename T>
PyRef to_python(const std::vector<T>& items);

// A tuple of the given objects' conversions.
template <typename... T>
PyRef make_tuple(const T&... items) {
  PyRef parts[] = {to_python(items)...};
  PyRef tuple = check(PyTuple_New(sizeof...(T)));
  for (size_t i = 0; i < sizeof...(T); ++i) {
    PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), parts[i].release());
  }
  return tuple;
}

template <typename A, typename B>
PyRef to_python(const std::pair<A, B>& pair) {
  return make_tuple(pair.first, pair.second);
}

template <typename T>
PyRef to_python(const std::vector<T>& items) {
  PyRef list = check(PyList_New(static_cast<Py_ssize_t>(items.size())));
  for (size_t i = 0; i < items.size(); ++i) {
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), to_python(items[i]).release());
  }
  return list;
}

}  // namespace tarnvale::python

#endif  // TARNVALE_PYTHON_CONVERT_H_

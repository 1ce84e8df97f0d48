// Owning references to Python objects and the C++ signal that a Python
// exception is pending.
#ifndef TARNVALE_PYTHON_PY_REF_H_
#define TARNVALE_PYTHON_PY_REF_H_

#define PY_SSIZE_T_CLEAN
#include <Python.h>

#include <string>
#include <utility>

namespace tarnvale::python {

// Thrown once a Python exception has been set in the interpreter; the entry
// that catches it only returns its failure value.
struct PythonError {};

// Owns one strong reference, or none. Releases it on destruction.
class PyRef {
 public:
  PyRef() = default;
  // Takes over `obj`'s reference (which may be null).
  explicit PyRef(PyObject* obj) : obj_(obj) {}
  ~PyRef() { Py_XDECREF(obj_); }

  PyRef(PyRef&& other) noexcept : obj_(std::exchange(other.obj_, nullptr)) {}
  PyRef& operator=(PyRef&& other) noexcept {
    if (this != &other) {
      Py_XDECREF(obj_);
      obj_ = std::exchange(other.obj_, nullptr);
    }
    return *this;
  }
  PyRef(const PyRef&) = delete;
  PyRef& operator=(const PyRef&) = delete;

  // A new reference to a borrowed object.
  static PyRef borrow(PyObject* obj) {
    Py_XINCREF(obj);
    return PyRef(obj);
  }

  PyObject* get() const { return obj_; }
  PyObject* release() { return std::exchange(obj_, nullptr); }
  explicit operator bool() const { return obj_ != nullptr; }

 private:
  PyObject* obj_ = nullptr;
};

// Takes over the result of a C API call that returns a new reference;
// a null result means the call set an exception.
inline PyRef check(PyObject* obj) {
  if (obj == nullptr) throw PythonError{};
  return PyRef(obj);
}

// Sets `type` with `message` (UTF-8) as its one argument and throws PythonError.
[[noreturn]] void raise(PyObject* type, const std::string& message);

// Sets `type` with `message` as its one argument; never throws.
void set_error(PyObject* type, const std::string& message) noexcept;

}  // namespace tarnvale::python

#endif  // TARNVALE_PYTHON_PY_REF_H_

/*
 * Turns C++ failures into pending Python exceptions. set_error decodes a message and sets it as
 * the exception's one argument, raise does the same and then throws PythonError, and
 * set_error_from_current_exception rethrows the exception being handled to pick the Python type.
 * PanicException is created on first use and kept for the life of the process.
 */
#include "python/panic_exception.h"

#include <new>

#include "common/panic.h"
#include "database/db_error.h"

namespace tarnvale::python {

namespace {

// Built once, never released: instances raised earlier keep pointing at it.
PyObject* g_panic_exception = nullptr;

constexpr const char kPanicDoc[] =
    "Raised when tarnvale meets a broken internal invariant.\n\n"
    "It derives from BaseException, not Exception: catch it explicitly\n"
    "(through BaseException) if the process is to continue.";

PyObject* decode_message(const std::string& message) noexcept {
  // Messages may carry file names; never fail on bytes that are not UTF-8.
  return PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "replace");
}

}  // namespace

void set_error(PyObject* type, const std::string& message) noexcept {
  PyObject* text = decode_message(message);
  if (text == nullptr) return;  // the decoding error stays set
  PyErr_SetObject(type, text);
  Py_DECREF(text);
}

void raise(PyObject* type, const std::string& message) {
  set_error(type, message);
  throw PythonError{};
}

PyObject* panic_exception_type() noexcept {
  // If creation fails, the pointer stays null with the interpreter's error set, and the next call
  // tries again.
  if (g_panic_exception == nullptr) {
    g_panic_exception = PyErr_NewExceptionWithDoc("pyo3_runtime.PanicException", kPanicDoc,
                                                  PyExc_BaseException, nullptr);
  }
  return g_panic_exception;
}

void set_panic_exception(const std::string& message) noexcept {
  PyObject* type = panic_exception_type();
  // Creation failed: its error is left pending in place of the panic.
  if (type == nullptr) return;
  set_error(type, message);
}

void set_error_from_current_exception() noexcept {
  try {
    // Rethrowing lets the catch clauses below pick by type; with no exception being handled this
    // calls std::terminate.
    throw;
  } catch (const PythonError&) {
    // Already set.
  } catch (const InvalidArgumentError& e) {
    // Caught before DbError, which also covers it, so it becomes ValueError rather than
    // RuntimeError.
    set_error(PyExc_ValueError, e.message());
  } catch (const DbError& e) {
    set_error(PyExc_RuntimeError, e.message());
  } catch (const Panic& e) {
    set_panic_exception(e.message());
  } catch (const std::bad_alloc&) {
    // Caught before std::exception, which would otherwise turn it into a panic.
    PyErr_NoMemory();
  } catch (const std::exception& e) {
    set_panic_exception(e.what());
  } catch (...) {
    set_panic_exception("Unknown C++ exception.");
  }
}

}  // namespace tarnvale::python

// The Python exception that surfaces a fatal error of the C++ layers.
#ifndef TARNVALE_PYTHON_PANIC_EXCEPTION_H_
#define TARNVALE_PYTHON_PANIC_EXCEPTION_H_

#include "python/py_ref.h"

#include <string>

namespace tarnvale::python {

// The PanicException class, made at its first use and kept for the life of
// the process. It derives from BaseException, not Exception, so that a
// broken invariant is not swallowed by a handler for ordinary errors.
// Returns a borrowed reference, or null with the interpreter's error set.
PyObject* panic_exception_type() noexcept;

// Sets PanicException with `message` as its one argument.
void set_panic_exception(const std::string& message) noexcept;

// Sets the Python exception that matches the C++ exception being handled:
// InvalidArgumentError -> ValueError, other DbErrors -> RuntimeError, Panic -> PanicException, std::bad_alloc ->
// MemoryError, PythonError -> the exception already set. Any other C++
// exception is a fatal error too. Call only from inside a catch handler.
void set_error_from_current_exception() noexcept;

}  // namespace tarnvale::python

#endif  // TARNVALE_PYTHON_PANIC_EXCEPTION_H_

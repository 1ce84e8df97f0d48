/*
 * Implements the non-template parts of the call procedure: binding arguments to a Signature's
 * slots with the interpreter's TypeError wording, the per-instance borrow counter, reporting
 * failures during deallocation, and composing docstrings. Positional arguments are bound first,
 * then keywords, and only then are the required parameters checked, so a keyword can fill a
 * parameter the positional arguments left out.
 */
#include "python/call.h"

namespace tarnvale::python {

namespace {

// For kSearchSig, with 2 required of 4, five arguments give "BareVecTable.search() takes from 2 to
// 4 positional arguments but 5 were given".
[[noreturn]] void raise_too_many(const Signature& sig, Py_ssize_t given) {
  std::string takes;
  if (sig.required == sig.count) {
    takes = std::to_string(sig.count) + (sig.count == 1 ? " positional argument" : " positional arguments");
  } else {
    takes = "from " + std::to_string(sig.required) + " to " + std::to_string(sig.count) +
            " positional arguments";
  }
  raise(PyExc_TypeError, std::string(sig.qualname) + "() takes " + takes + " but " +
                             std::to_string(given) + (given == 1 ? " was" : " were") + " given");
}

// A name that is not a str matches no parameter and is reported as unexpected; a name already
// filled by position or by an earlier keyword raises "multiple values".
void bind_keyword(const Signature& sig, PyObject* name, PyObject* value, PyObject** slots) {
  for (size_t i = 0; i < sig.count; ++i) {
    if (PyUnicode_Check(name) && PyUnicode_CompareWithASCIIString(name, sig.names[i]) == 0) {
      if (slots[i] != nullptr) {
        raise(PyExc_TypeError, std::string(sig.qualname) + "() got multiple values for argument '" +
                                   sig.names[i] + "'");
      }
      slots[i] = value;
      return;
    }
  }
  PyRef message = check(PyUnicode_FromFormat("%s() got an unexpected keyword argument '%S'",
                                             sig.qualname, name));
  PyErr_SetObject(PyExc_TypeError, message.get());
  throw PythonError{};
}

void check_required(const Signature& sig, PyObject* const* slots) {
  std::vector<const char*> missing;
  for (size_t i = 0; i < sig.required; ++i) {
    if (slots[i] == nullptr) missing.push_back(sig.names[i]);
  }
  if (missing.empty()) return;
  std::string names;
  for (size_t i = 0; i < missing.size(); ++i) {
    // Two missing names read "'vec' and 'metadata'"; three read "'a', 'b', and 'c'".
    if (i > 0) names += missing.size() == 2 ? " and " : (i + 1 == missing.size() ? ", and " : ", ");
    names += "'" + std::string(missing[i]) + "'";
  }
  raise(PyExc_TypeError, std::string(sig.qualname) + "() missing " + std::to_string(missing.size()) +
                             " required positional argument" + (missing.size() == 1 ? "" : "s") +
                             ": " + names);
}

void bind_positional(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                     PyObject** slots) {
  // The count is checked before any copy, so slots, sized kMaxParams, receive at most sig.count
  // entries.
  if (nargs > static_cast<Py_ssize_t>(sig.count)) raise_too_many(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = args[i];
}

}  // namespace

void bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** slots) {
  // This strips the offset flag the interpreter may set in nargs, leaving the plain count.
  nargs = PyVectorcall_NARGS(nargs);
  bind_positional(sig, args, nargs, slots);
  if (kwnames != nullptr) {
    Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
    for (Py_ssize_t i = 0; i < nkw; ++i) {
      // Keyword values follow the positional ones in args, in the order of kwnames.
      bind_keyword(sig, PyTuple_GET_ITEM(kwnames, i), args[nargs + i], slots);
    }
  }
  check_required(sig, slots);
}

void bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots) {
  Py_ssize_t nargs = PyTuple_GET_SIZE(args);
  if (nargs > static_cast<Py_ssize_t>(sig.count)) raise_too_many(sig, nargs);
  for (Py_ssize_t i = 0; i < nargs; ++i) slots[i] = PyTuple_GET_ITEM(args, i);
  if (kwargs != nullptr) {
    Py_ssize_t pos = 0;
    PyObject* name = nullptr;
    PyObject* value = nullptr;
    while (PyDict_Next(kwargs, &pos, &name, &value)) bind_keyword(sig, name, value, slots);
  }
  check_required(sig, slots);
}

// Two concurrent searches leave the state at 2, and add then fails. A throw here happens before
// any change, and the destructor does not run.
BorrowGuard::BorrowGuard(Py_ssize_t& state, Access access) : state_(state), access_(access) {
  if (access == Access::kShared) {
    if (state_ < 0) raise(PyExc_RuntimeError, "Already mutably borrowed");
    ++state_;
  } else {
    if (state_ != 0) raise(PyExc_RuntimeError, "Already borrowed");
    state_ = -1;
  }
}

BorrowGuard::~BorrowGuard() {
  if (access_ == Access::kShared) {
    --state_;
  } else {
    state_ = 0;
  }
}

bool write_unraisable_in_dealloc(PyObject* self) noexcept {
  // The hook receives the object; give it a live reference count while it
  // runs, and keep the memory if the hook held on to the object.
  Py_SET_REFCNT(self, 1);
  PyErr_WriteUnraisable(self);
  // If the count is still 1, the hook kept no reference, so the count returns to 0 and the caller
  // frees the memory.
  if (Py_REFCNT(self) == 1) {
    Py_SET_REFCNT(self, 0);
    return true;
  }
  // Only the temporary reference is dropped; the caller must keep the memory for the holder.
  Py_SET_REFCNT(self, Py_REFCNT(self) - 1);
  return false;
}

std::string combined_doc(const char* name, const char* signature, const char* text) {
  return std::string(name) + signature + "\n--\n\n" + text;
}

}  // namespace tarnvale::python

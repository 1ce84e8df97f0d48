// The one call procedure that every entry of the module runs.
//
// An entry is instantiated from a Signature (the parameter description) and
// an operation, a plain function whose parameter types name the conversion
// of each argument (ArgKind below). The procedure, in order:
//   1. bind positional and keyword arguments to the parameters;
//   2. borrow the instance (methods and the length slot only);
//   3. convert the arguments in parameter order; the first failure ends the
//      call, an exact TypeError renamed after its parameter;
//   4. parse distance names, after every argument was converted;
//   5. run the operation and convert its result;
//   6. release the borrow and the converted values (RAII, also on failure).
// Every C++ exception is caught at the entry and becomes a Python exception
// (panic_exception.h); none crosses into the interpreter.
#ifndef TARNVALE_PYTHON_CALL_H_
#define TARNVALE_PYTHON_CALL_H_

#include "python/py_ref.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <optional>
#include <set>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "common/panic.h"
#include "common/thread_state.h"
#include "python/convert.h"
#include "python/panic_exception.h"

namespace tarnvale::python {

inline constexpr size_t kMaxParams = 5;

// A callable's parameter description. Every parameter can be given by
// position or by keyword; the first `required` ones must be given.
struct Signature {
  const char* qualname;  // as shown in argument-count errors: "BareVecTable.add"
  std::array<const char*, kMaxParams> names;
  size_t count;
  size_t required;
};

// Binds arguments to `sig`'s parameters: slots[i] is the argument of
// parameter i (borrowed) or null when it was omitted. TypeError in the
// interpreter's usual wording for a count, keyword or missing argument.
void bind_fastcall(const Signature& sig, PyObject* const* args, Py_ssize_t nargs,
                   PyObject* kwnames, PyObject** slots);
void bind_tuple_dict(const Signature& sig, PyObject* args, PyObject* kwargs, PyObject** slots);

enum class Access { kShared, kExclusive };

// Borrow of an instance for one call. The state is 0 while unused, n > 0
// while n calls share it and -1 while one call holds it exclusively.
class BorrowGuard {
 public:
  // RuntimeError "Already mutably borrowed" / "Already borrowed" on conflict.
  BorrowGuard(Py_ssize_t& state, Access access);
  ~BorrowGuard();
  BorrowGuard(const BorrowGuard&) = delete;
  BorrowGuard& operator=(const BorrowGuard&) = delete;

 private:
  Py_ssize_t& state_;
  Access access_;
};

// An instance of one of the module's classes: the object header, the borrow
// state and the held value, which the instance alone owns. `held` is null
// only after deallocation destroyed it.
template <typename Held>
struct Instance {
  PyObject_HEAD
  Py_ssize_t borrow;
  std::unique_ptr<Held> held;

  static Instance* from(PyObject* self) { return reinterpret_cast<Instance*>(self); }

  Held& value() {
    if (!held) panic("The object was already destroyed.");
    return *held;
  }
};

// The class object of each held type, built by the module's first
// initialisation and kept for the life of the process.
template <typename Held>
struct ClassObject {
  static inline PyTypeObject* type = nullptr;
};

// Makes an instance of `type` that takes over `held`. When allocation fails,
// `held` is destroyed and PythonError (MemoryError) is thrown.
template <typename Held>
PyRef make_instance(PyTypeObject* type, std::unique_ptr<Held> held) {
  PyRef obj = check(type->tp_alloc(type, 0));
  auto* inst = Instance<Held>::from(obj.get());
  inst->borrow = 0;
  new (&inst->held) std::unique_ptr<Held>(std::move(held));
  return obj;
}

// --- Argument kinds, chosen by the operation's parameter type. Each kind has
// a raw value produced by the conversion, the final value that the operation
// takes (finish: the step that runs after every argument was converted) and
// the raw value of an omitted optional parameter.

template <typename T>
struct PlainKind {
  using Raw = T;
  static T finish(Raw&& raw) { return std::move(raw); }
  static Raw absent() { panic("A required argument was omitted."); }
};

template <typename T>
struct ArgKind;

template <>
struct ArgKind<std::string> : PlainKind<std::string> {
  static Raw convert(PyObject* obj) { return to_text(obj); }
};
template <>
struct ArgKind<uint64_t> : PlainKind<uint64_t> {
  static Raw convert(PyObject* obj) { return to_u64(obj); }
};
template <>
struct ArgKind<float> : PlainKind<float> {
  static Raw convert(PyObject* obj) { return to_f32(obj); }
};
template <>
struct ArgKind<std::vector<float>> : PlainKind<std::vector<float>> {
  static Raw convert(PyObject* obj) { return to_vector(obj); }
};
// A list of vectors: the rows may view a numpy array's memory, which the raw
// value keeps exported; convert_and_run keeps every raw value until the
// operation has returned.
template <>
struct ArgKind<RowMatrix> : PlainKind<VectorList> {
  static Raw convert(PyObject* obj) { return to_vector_list(obj); }
  static RowMatrix finish(Raw&& raw) { return raw.take_rows(); }
};
template <>
struct ArgKind<MetadataMap> : PlainKind<MetadataMap> {
  static Raw convert(PyObject* obj) { return to_metadata(obj); }
};
template <>
struct ArgKind<std::vector<MetadataMap>> : PlainKind<std::vector<MetadataMap>> {
  static Raw convert(PyObject* obj) { return to_metadata_list(obj); }
};
template <>
struct ArgKind<std::set<std::string>> : PlainKind<std::set<std::string>> {
  static Raw convert(PyObject* obj) { return to_text_set(obj); }
};

// Omitted or None: absent.
template <typename T>
struct ArgKind<std::optional<T>> : PlainKind<std::optional<T>> {
  using Raw = std::optional<T>;
  static Raw convert(PyObject* obj) {
    if (obj == Py_None) return std::nullopt;
    return ArgKind<T>::finish(ArgKind<T>::convert(obj));
  }
  static Raw absent() { return std::nullopt; }
};

// A distance name: converted as text (None is refused), parsed only once
// every argument was converted; omitted means "cosine".
template <>
struct ArgKind<DistanceAlgorithm> {
  using Raw = std::string;
  static Raw convert(PyObject* obj) { return to_text(obj); }
  static DistanceAlgorithm finish(Raw&& raw) { return parse_distance(raw); }
  static Raw absent() { return "cosine"; }
};

template <typename T>
using Decay = std::remove_cvref_t<T>;

template <typename T>
typename ArgKind<T>::Raw convert_argument(PyObject* obj, const char* name) {
  if (obj == nullptr) return ArgKind<T>::absent();
  try {
    return ArgKind<T>::convert(obj);
  } catch (const PythonError&) {
    rename_argument_error(name);
    throw;
  }
}

// Result of an operation as a new Python object; void gives None.
template <typename Fn>
PyRef run_to_python(Fn&& fn) {
  if constexpr (std::is_void_v<decltype(fn())>) {
    fn();
    return PyRef::borrow(Py_None);
  } else {
    return to_python(fn());
  }
}

// Steps 3 to 5 for Python parameters of types A...: converts each slot in
// order (a braced list evaluates left to right), then finishes each (the
// distance names), then calls `invoke` with the final values. The raw
// values live until `invoke` has returned: a final value may view them.
template <typename... A, size_t... I, typename Invoke>
PyRef convert_and_run(const Signature& sig, PyObject* const* slots, std::index_sequence<I...>,
                      Invoke&& invoke) {
  std::tuple<typename ArgKind<Decay<A>>::Raw...> raw{
      convert_argument<Decay<A>>(slots[I], sig.names[I])...};
  std::tuple<Decay<A>...> args{ArgKind<Decay<A>>::finish(std::move(std::get<I>(raw)))...};
  return run_to_python([&] { return invoke(std::move(std::get<I>(args))...); });
}

// Splits an operation's type into its held object (methods) and the Python
// parameters.
template <typename Fn>
struct OpShape;
template <typename R, typename... A>
struct OpShape<R (*)(A...)> {
  template <typename Invoke>
  static PyRef run(const Signature& sig, PyObject* const* slots, Invoke&& invoke) {
    return convert_and_run<A...>(sig, slots, std::index_sequence_for<A...>{}, invoke);
  }
};
template <typename Fn>
struct MethodShape;
template <typename R, typename H, typename... A>
struct MethodShape<R (*)(H&, A...)> {
  using Held = std::remove_const_t<H>;
  using Rest = R (*)(A...);
};

// --- Entries. Each is a plain function the interpreter calls; each runs the
// procedure above and converts any C++ exception at its boundary.

// The step before the procedure: makes the calling thread's state
// (common/thread_state.h), which a Python thread lacks until its first call.
// False, with MemoryError set and nothing thrown (a throw needs that state),
// when memory is short; nothing has changed then.
inline bool prepare_calling_thread() noexcept {
  if (prepare_thread_state()) return true;
  PyErr_NoMemory();
  return false;
}

// METH_FASTCALL | METH_KEYWORDS method: Op(Held&, args...).
template <const Signature& Sig, Access A, auto Op>
PyObject* method_entry(PyObject* self, PyObject* const* args, Py_ssize_t nargs,
                       PyObject* kwnames) {
  using Shape = MethodShape<decltype(Op)>;
  if (!prepare_calling_thread()) return nullptr;
  try {
    PyObject* slots[kMaxParams] = {};
    bind_fastcall(Sig, args, nargs, kwnames, slots);
    auto* inst = Instance<typename Shape::Held>::from(self);
    BorrowGuard borrow(inst->borrow, A);
    auto& held = inst->value();
    return OpShape<typename Shape::Rest>::run(Sig, slots, [&](auto&&... values) {
             return Op(held, std::forward<decltype(values)>(values)...);
           }).release();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// METH_NOARGS method: Op(Held&); the interpreter refuses any argument.
template <Access A, auto Op>
PyObject* noargs_entry(PyObject* self, PyObject* /*unused*/) {
  using Shape = MethodShape<decltype(Op)>;
  if (!prepare_calling_thread()) return nullptr;
  try {
    auto* inst = Instance<typename Shape::Held>::from(self);
    BorrowGuard borrow(inst->borrow, A);
    auto& held = inst->value();
    return run_to_python([&] { return Op(held); }).release();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// Module function or static method (METH_FASTCALL | METH_KEYWORDS, with or
// without METH_STATIC): Op(args...); the bound object is not used.
template <const Signature& Sig, auto Op>
PyObject* function_entry(PyObject* /*bound*/, PyObject* const* args, Py_ssize_t nargs,
                         PyObject* kwnames) {
  if (!prepare_calling_thread()) return nullptr;
  try {
    PyObject* slots[kMaxParams] = {};
    bind_fastcall(Sig, args, nargs, kwnames, slots);
    return OpShape<decltype(Op)>::run(Sig, slots, [](auto&&... values) {
             return Op(std::forward<decltype(values)>(values)...);
           }).release();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// tp_new: Op(args...) makes the held value, then the instance is allocated.
template <const Signature& Sig, auto Op>
PyObject* new_entry(PyTypeObject* type, PyObject* args, PyObject* kwargs) {
  if (!prepare_calling_thread()) return nullptr;
  try {
    PyObject* slots[kMaxParams] = {};
    bind_tuple_dict(Sig, args, kwargs, slots);
    return OpShape<decltype(Op)>::run(Sig, slots, [type](auto&&... values) {
             return make_instance(type, Op(std::forward<decltype(values)>(values)...));
           }).release();
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

// mp_length: Op(const Held&) under a shared borrow; -1 on failure.
template <auto Op>
Py_ssize_t length_entry(PyObject* self) {
  using Shape = MethodShape<decltype(Op)>;
  if (!prepare_calling_thread()) return -1;
  try {
    auto* inst = Instance<typename Shape::Held>::from(self);
    BorrowGuard borrow(inst->borrow, Access::kShared);
    uint64_t len = Op(inst->value());
    if (len > static_cast<uint64_t>(PY_SSIZE_T_MAX)) {
      PyErr_SetNone(PyExc_OverflowError);
      return -1;
    }
    return static_cast<Py_ssize_t>(len);
  } catch (...) {
    set_error_from_current_exception();
    return -1;
  }
}

// Reports the pending exception through the unraisable hook for an object
// being deallocated; returns false when the hook kept the object alive.
bool write_unraisable_in_dealloc(PyObject* self) noexcept;

// tp_dealloc: Close(Held&) (may throw a fatal error), then the held value is
// destroyed and the memory freed, all with the interpreter lock held. A
// failure is never raised; it goes to the unraisable hook.
template <typename Held, void (*Close)(Held&)>
void dealloc_entry(PyObject* self) {
  auto* inst = Instance<Held>::from(self);
  PyTypeObject* type = Py_TYPE(self);
  // Deallocation may happen while an exception is propagating; keep it.
  PyObject *saved_type, *saved_value, *saved_tb;
  PyErr_Fetch(&saved_type, &saved_value, &saved_tb);
  if (!prepare_calling_thread()) {
    // Closing could end the process without the thread's state: the object
    // is kept, with one reference that nobody holds (a VecDB stays among
    // the open databases, which the interpreter-exit hook closes).
    Py_SET_REFCNT(self, 1);
    PyErr_WriteUnraisable(self);
    PyErr_Restore(saved_type, saved_value, saved_tb);
    return;
  }
  bool failed = false;
  try {
    if (inst->held) Close(*inst->held);
  } catch (...) {
    set_error_from_current_exception();
    failed = true;
  }
  inst->held.reset();
  bool release = true;
  if (failed) release = write_unraisable_in_dealloc(self);
  if (release) {
    inst->held.~unique_ptr();
    type->tp_free(self);
    Py_DECREF(type);
  }
  PyErr_Restore(saved_type, saved_value, saved_tb);
}

// The flags of the fastcall entries below that take arguments.
inline constexpr int kWithArgs = METH_FASTCALL | METH_KEYWORDS;

// An entry as the method table stores it; the flags tell the interpreter
// its real signature.
template <typename Fn>
PyCFunction as_cfunction(Fn fn) {
  return reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(fn));
}

// Composes "{name}{signature}\n--\n\n{text}", the form the interpreter
// splits into __text_signature__ and __doc__.
std::string combined_doc(const char* name, const char* signature, const char* text);

}  // namespace tarnvale::python

#endif  // TARNVALE_PYTHON_CALL_H_

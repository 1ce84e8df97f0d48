// The module `tarnvale`: its initialisation and its process-wide state.
#include "python/py_ref.h"

#include <cstdint>
#include <optional>

#include "database/metadata_index.h"
#include "database/vec_db_manager.h"
#include "python/bare_vec_table.h"
#include "python/call.h"
#include "python/panic_exception.h"
#include "python/vec_db.h"

namespace tarnvale::python {

namespace {

// Process-wide, never released: the interpreter that first initialised the
// module (or tried to), and the module once built. Later initialisations
// return the same module object instead of building another one.
std::optional<int64_t> g_interpreter;
PyObject* g_module = nullptr;

PyModuleDef g_module_def = {
    PyModuleDef_HEAD_INIT,
    "tarnvale",
    "",  // an empty docstring, not None
    0,   // no per-module state
    nullptr, nullptr, nullptr, nullptr, nullptr,
};

// Appends `name` to the module's __all__ (made empty first when absent),
// then sets the attribute.
void add_public(PyObject* module, const char* name, PyObject* value) {
  PyObject* dict = PyModule_GetDict(module);  // borrowed
  PyObject* all = PyDict_GetItemString(dict, "__all__");  // borrowed
  if (all == nullptr) {
    PyRef list = check(PyList_New(0));
    if (PyDict_SetItemString(dict, "__all__", list.get()) < 0) throw PythonError{};
    all = list.get();
  }
  PyRef text = check(PyUnicode_FromString(name));
  if (PyList_Append(all, text.get()) < 0) throw PythonError{};
  if (PyObject_SetAttrString(module, name, value) < 0) throw PythonError{};
}

// The interpreter-exit hook: a VecDB that is still referenced then (by a
// daemon thread, say) is never deallocated, so its changes would be lost.
PyObject* at_exit(PyObject* /*unused*/, PyObject* /*unused*/) {
  if (!prepare_calling_thread()) return nullptr;
  close_open_databases();
  Py_RETURN_NONE;
}

PyMethodDef g_at_exit_def = {"_close_open_databases", at_exit, METH_NOARGS, nullptr};

void register_at_exit() {
  PyRef atexit = check(PyImport_ImportModule("atexit"));
  PyRef hook = check(PyCFunction_New(&g_at_exit_def, nullptr));
  check(PyObject_CallMethod(atexit.get(), "register", "O", hook.get()));
}

PyRef build_module() {
  PyRef module = check(PyModule_Create2(&g_module_def, PYTHON_API_VERSION));
  PyRef module_name = check(PyModule_GetNameObject(module.get()));

  PyMethodDef* calc_dist = calc_dist_def();
  PyRef function = check(PyCMethod_New(calc_dist, module.get(), module_name.get(), nullptr));
  add_public(module.get(), calc_dist->ml_name, function.get());

  PyRef bare_vec_table = make_bare_vec_table_type();
  add_public(module.get(), "BareVecTable", bare_vec_table.get());

  PyRef vec_db = make_vec_db_type();
  add_public(module.get(), "VecDB", vec_db.get());

  // Python runs exit hooks last-registered first: the program's own hooks,
  // registered after this import, may still use their databases.
  register_at_exit();

  // Recorded only once the module is complete: a failed initialisation
  // leaves nothing behind.
  ClassObject<MetadataIndex>::type = reinterpret_cast<PyTypeObject*>(bare_vec_table.release());
  ClassObject<VecDBManager>::type = reinterpret_cast<PyTypeObject*>(vec_db.release());
  return module;
}

PyObject* init() {
  // The importing thread, usually the main one, is ready for every call.
  if (!prepare_calling_thread()) return nullptr;
  try {
    int64_t id = PyInterpreterState_GetID(PyInterpreterState_Get());
    if (id == -1) return nullptr;
    if (!g_interpreter) g_interpreter = id;
    if (*g_interpreter != id) {
      PyErr_SetString(PyExc_ImportError,
                      "tarnvale does not support sub-interpreters: it can only be used by the "
                      "interpreter that imported it first in this process");
      return nullptr;
    }
    if (g_module == nullptr) g_module = build_module().release();
    Py_INCREF(g_module);
    return g_module;
  } catch (...) {
    set_error_from_current_exception();
    return nullptr;
  }
}

}  // namespace

}  // namespace tarnvale::python

PyMODINIT_FUNC PyInit_tarnvale(void) { return tarnvale::python::init(); }

// The class VecDB: one open database directory.
#ifndef TARNVALE_PYTHON_VEC_DB_H_
#define TARNVALE_PYTHON_VEC_DB_H_

#include "python/py_ref.h"

namespace tarnvale::python {

// Builds the class object "tarnvale.VecDB"; throws PythonError.
PyRef make_vec_db_type();

// Closes, as deallocation would, every database whose VecDB object is still
// alive (kept by a daemon thread, say); run once at interpreter exit, with
// the interpreter lock held. Each object is left without its database, so
// later calls on it fail; a failure to close goes to the unraisable hook.
void close_open_databases() noexcept;

}  // namespace tarnvale::python

#endif  // TARNVALE_PYTHON_VEC_DB_H_

// The class VecDB: one open database directory.
#ifndef TARNVALE_PYTHON_VEC_DB_H_
#define TARNVALE_PYTHON_VEC_DB_H_

#include "python/py_ref.h"

namespace tarnvale::python {

// Builds the class object "tarnvale.VecDB"; throws PythonError.
PyRef make_vec_db_type();

}  // namespace tarnvale::python

#endif  // TARNVALE_PYTHON_VEC_DB_H_

// The class BareVecTable (one table in memory, saved and loaded explicitly)
// and the module function calc_dist.
#ifndef TARNVALE_PYTHON_BARE_VEC_TABLE_H_
#define TARNVALE_PYTHON_BARE_VEC_TABLE_H_

#include "python/py_ref.h"

namespace tarnvale::python {

// Builds the class object "tarnvale.BareVecTable"; throws PythonError.
PyRef make_bare_vec_table_type();

// The method entry of calc_dist, to be bound to the module.
PyMethodDef* calc_dist_def();

}  // namespace tarnvale::python

#endif  // TARNVALE_PYTHON_BARE_VEC_TABLE_H_

#pragma once
// The query methods: what a bank holds, read between chunks as lists of
// tuples or polars frames, and the two that change it, dropping groups and
// draining closed groups.
#include "pyref.hpp"

namespace vantrel::py {

PyMethodDef solve_failures_def();
PyMethodDef gram_def();
PyMethodDef coef_def();
PyMethodDef last_row_def();
PyMethodDef summary_def();
PyMethodDef describe_def();
PyMethodDef closed_groups_def();
PyMethodDef pairs_def();
PyMethodDef groups_def();
PyMethodDef last_clocks_def();
PyMethodDef drop_groups_def();

}  // namespace vantrel::py

#pragma once
// The ModelBank methods that save a bank's whole state and make a bank from
// saved state: save, save_bytes, the static load_bytes and __reduce__, which
// pickles and copies a bank through the same bytes.
#include "entry.hpp"

namespace vantrel::py {

PyMethodDef save_def();
PyMethodDef save_bytes_def();
PyMethodDef load_bytes_def();
PyMethodDef reduce_def();

}  // namespace vantrel::py

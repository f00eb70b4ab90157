#pragma once
// The module functions, in the order the module adds them.
#include <span>

#include "pyref.hpp"

namespace vantrel::py {

std::span<PyMethodDef> module_functions();

}  // namespace vantrel::py

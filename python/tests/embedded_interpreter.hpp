#pragma once
// The one embedded interpreter of a test executable: started before its
// first test, whichever test files it links, and left running (polars keeps
// threads of its own, and an interpreter that loaded extension modules cannot
// be started again).
#include <gtest/gtest.h>

#include "pyref.hpp"

namespace vantrel::py::embedded {

class Interpreter : public ::testing::Environment {
public:
    void SetUp() override { Py_InitializeEx(0); }
};
inline const auto* const kInterpreter = ::testing::AddGlobalTestEnvironment(new Interpreter);

}  // namespace vantrel::py::embedded

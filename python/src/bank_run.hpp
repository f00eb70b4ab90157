#pragma once
// The run methods: a chunk of a data frame fed to the bank with the
// interpreter lock released around the bank's work, its outputs handed back
// as polars Series or as ArrowStruct objects.
#include "args.hpp"

namespace vantrel::py {

inline constexpr Param kRunParams[] = {{"df", true}, {"row_base", false}};
inline constexpr Param kRunArrowParams[] = {{"df", true}};
inline constexpr Signature kFitPredict{"ModelBank.fit_predict", kRunParams};
inline constexpr Signature kPredict{"ModelBank.predict", kRunParams};
inline constexpr Signature kFitPredictArrow{"ModelBank.fit_predict_arrow", kRunArrowParams};
inline constexpr Signature kPredictArrow{"ModelBank.predict_arrow", kRunArrowParams};

PyRef fit_predict(PyObject* self, const Args& a);
PyRef predict(PyObject* self, const Args& a);
PyRef fit_predict_arrow(PyObject* self, const Args& a);
PyRef predict_arrow(PyObject* self, const Args& a);

}  // namespace vantrel::py

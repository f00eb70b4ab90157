#pragma once
// ModelBank: the Python face of one Bank, reached by every method through
// the object's one borrow flag. Learning, taking the notices and the other
// changing methods need the bank alone; scoring and reading share it. A call
// that cannot have the bank at once is refused, never made to wait.
#include <string_view>

#include "class_object.hpp"
#include "grelt/bank/bank.hpp"

namespace vantrel::py {

using tamsel::grelt::bank::Bank;

extern ClassObject model_bank_class;

inline Bank& bank_of(PyObject* self) { return Instance<Bank>::of(self)->record(); }

// Takes the bank's borrow of `kind` for `method` (the name the refusal
// prints), or throws the busy RuntimeError.
Borrow borrow_bank(PyObject* self, BorrowKind kind, std::string_view method);

}  // namespace vantrel::py

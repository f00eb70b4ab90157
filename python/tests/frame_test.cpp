// The binding layer inside an embedded interpreter: the guard's mapping of
// failures, argument matching, borrows, the lock scope and the class objects.
#include <gtest/gtest.h>

#include <cerrno>
#include <functional>
#include <new>
#include <stdexcept>
#include <string>
#include <vector>

#include "args.hpp"
#include "borrow.hpp"
#include "class_object.hpp"
#include "entry.hpp"
#include "core/base/error.hpp"
#include "embedded_interpreter.hpp"
#include "guard.hpp"
#include "testing/refusal.hpp"

namespace vantrel::py {
namespace {

using tamsel::testing::kNoFailure;
using tamsel::testing::refusal_of;

// What the guard left set: the exception's type and str(), then cleared.
struct Raised {
    // Null when nothing was raised: run returns an empty Raised after a clean run, and tests check
    // for that.
    PyObject* type = nullptr;  // borrowed, exception types live on
    std::string text;
    // Filled from the exception's __notes__ attribute; stays empty when the exception has none.
    std::vector<std::string> notes;
};

// The bytes belong to s, so they are copied into the result before s lets go of the string. A
// str() that fails, or text that has no UTF-8 form, gives the placeholder instead of a null
// pointer.
std::string utf8(PyObject* o) {
    PyRef s = PyRef::steal(PyObject_Str(o));
    const char* c = s ? PyUnicode_AsUTF8(s.get()) : nullptr;
    return c != nullptr ? c : "<unprintable>";
}

// PyErr_Fetch takes the exception out of the interpreter and hands over its three references, so
// Python can be called again while the exception is read. Normalizing comes before any reading,
// because the fetched value may still be a bare argument and not yet an exception instance with
// str() and attributes.
Raised take_raised() {
    Raised r;
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    r.type = type;
    if (value != nullptr) {
        r.text = utf8(value);
        // The attribute exists only once a note was added, so for most exceptions this lookup
        // fails and sets an AttributeError of its own.
        PyRef notes = PyRef::steal(PyObject_GetAttrString(value, "__notes__"));
        if (notes) {
            // add_note keeps a list, which the unchecked list macros depend on. The items are
            // borrowed, and notes keeps them alive during the loop.
            for (Py_ssize_t i = 0; i < PyList_GET_SIZE(notes.get()); ++i) {
                r.notes.push_back(utf8(PyList_GET_ITEM(notes.get(), i)));
            }
        }
        // Drops the AttributeError of a missing __notes__. Left set, it would look like a failure
        // of whatever the test calls next.
        PyErr_Clear();
    }
    // The X forms are needed: all three are null if nothing was raised, and the traceback is null
    // when no Python frame was involved.
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(tb);
    return r;
}

// Runs body as a Python entry would run, inside guard. The name "Test.call" matters, since it
// shows up in the out-of-memory text. A body that returns normally yields None, and the two
// expectations below then fail.
Raised raise_through_guard(const std::function<void()>& body) {
    PyObject* out = guard("Test.call", [&]() -> PyRef {
        body();
        return PyRef::borrow(Py_None);
    });
    // Null together with a set exception is how CPython learns of a failed call; either half alone
    // would be a broken result, so both are checked.
    EXPECT_EQ(out, nullptr);
    EXPECT_NE(PyErr_Occurred(), nullptr);
    return take_raised();
}

// Runs Python statements with `names` bound; returns the exception they
// raised (type null when none).
Raised run(const char* code, std::vector<std::pair<const char*, PyObject*>> names = {}) {
    // Each run gets a fresh namespace, so names bound by one snippet cannot reach the next. The
    // dictionary takes its own references and the caller keeps its own.
    PyRef globals = check(PyDict_New());
    PyDict_SetItemString(globals.get(), "__builtins__", PyEval_GetBuiltins());
    for (auto& [name, value] : names) PyDict_SetItemString(globals.get(), name, value);
    PyRef result = PyRef::steal(PyRun_String(code, Py_file_input, globals.get(), globals.get()));
    if (result) return {};
    return take_raised();
}

// Types are compared by identity, so a base class does not pass for its subclass: a plain OSError
// for ENOENT would fail the row.
TEST(Guard, MapsEachFailureToOnePythonException) {
    struct Case {
        const char* what;
        std::function<void()> body;
        PyObject* type;
        std::string text;
    };
    // For an IoFailure the error number picks the class and the text is the path, a colon and the
    // message, as in "p: t". EACCES and EPERM share PermissionError, ENOMEM becomes MemoryError,
    // and ENOSPC and 0, having no class of their own, end as plain OSError.
    const std::vector<Case> cases = {
        {"refusal", [] { throw tamsel::Refusal("spec \"a\": lam must be in (0, 1]"); }, PyExc_ValueError,
         "spec \"a\": lam must be in (0, 1]"},
        {"missing file",
         [] { throw tamsel::IoFailure(ENOENT, "/no/dir/x.bin", "No such file or directory (os error 2)"); },
         PyExc_FileNotFoundError, "/no/dir/x.bin: No such file or directory (os error 2)"},
        {"no permission", [] { throw tamsel::IoFailure(EACCES, "p", "Permission denied (os error 13)"); },
         PyExc_PermissionError, "p: Permission denied (os error 13)"},
        {"operation not permitted", [] { throw tamsel::IoFailure(EPERM, "p", "t"); }, PyExc_PermissionError, "p: t"},
        {"exists", [] { throw tamsel::IoFailure(EEXIST, "p", "t"); }, PyExc_FileExistsError, "p: t"},
        {"is a directory", [] { throw tamsel::IoFailure(EISDIR, "d/", "t"); }, PyExc_IsADirectoryError, "d/: t"},
        {"not a directory", [] { throw tamsel::IoFailure(ENOTDIR, "p", "t"); }, PyExc_NotADirectoryError, "p: t"},
        {"interrupted", [] { throw tamsel::IoFailure(EINTR, "p", "t"); }, PyExc_InterruptedError, "p: t"},
        {"would block", [] { throw tamsel::IoFailure(EAGAIN, "p", "t"); }, PyExc_BlockingIOError, "p: t"},
        {"timed out", [] { throw tamsel::IoFailure(ETIMEDOUT, "p", "t"); }, PyExc_TimeoutError, "p: t"},
        {"broken pipe", [] { throw tamsel::IoFailure(EPIPE, "p", "t"); }, PyExc_BrokenPipeError, "p: t"},
        {"refused", [] { throw tamsel::IoFailure(ECONNREFUSED, "p", "t"); }, PyExc_ConnectionRefusedError, "p: t"},
        {"reset", [] { throw tamsel::IoFailure(ECONNRESET, "p", "t"); }, PyExc_ConnectionResetError, "p: t"},
        {"aborted", [] { throw tamsel::IoFailure(ECONNABORTED, "p", "t"); }, PyExc_ConnectionAbortedError, "p: t"},
        {"out of memory on disk", [] { throw tamsel::IoFailure(ENOMEM, "p", "t"); }, PyExc_MemoryError, "p: t"},
        {"other kind", [] { throw tamsel::IoFailure(ENOSPC, "p", "No space left on device (os error 28)"); },
         PyExc_OSError, "p: No space left on device (os error 28)"},
        {"generic kind", [] { throw tamsel::IoFailure(0, "p", "this bank cannot go on"); }, PyExc_OSError,
         "p: this bank cannot go on"},
        // Running out of memory says what was being done: the nearest account
        // given, else the entry that ran out.
        {"allocation", [] { throw std::bad_alloc(); }, PyExc_MemoryError, "out of memory while running Test.call"},
        {"allocation told where",
         [] { tamsel::while_doing("learning the rows of spec \"a\"", [] { throw std::bad_alloc(); }); },
         PyExc_MemoryError, "out of memory while learning the rows of spec \"a\""},
        {"the nearest account kept",
         [] {
             // The allocation failure leaves the inner scope first and then the outer one, and the
             // inner account must survive the second passage. The inner account is given as a
             // callable and the outer one as plain text, so both forms are used.
             tamsel::while_doing("learning a chunk", [] {
                 tamsel::while_doing([] { return std::string("grouping the rows of spec \"a\""); },
                                     [] { throw std::bad_alloc(); });
             });
         },
         PyExc_MemoryError, "out of memory while grouping the rows of spec \"a\""},
        {"described error", [] { throw PyError{PyExc_RuntimeError, "busy", {}}; }, PyExc_RuntimeError, "busy"},
        {"error set by CPython",
         [] {
             // PyErrorSet says only that the exception is already set, so guard must leave that
             // one in place. The expected text has quotes because str() of a KeyError is the repr
             // of its key.
             PyErr_SetString(PyExc_KeyError, "k");
             throw PyErrorSet{};
         },
         PyExc_KeyError, "'k'"},
        {"invalid UTF-8 kept readable", [] { throw tamsel::Refusal("bad \xff byte"); }, PyExc_ValueError,
         "bad \xef\xbf\xbd byte"},
    };
    // The last row expects the stray byte ff to come back as ef bf bd, the UTF-8 form of the
    // replacement character, so a message that is not valid UTF-8 still reaches Python as text.
    for (const Case& c : cases) {
        Raised r = raise_through_guard(c.body);
        EXPECT_EQ(r.type, c.type) << c.what;
        EXPECT_EQ(r.text, c.text) << c.what;
        EXPECT_TRUE(r.notes.empty()) << c.what;
    }
}

// An OSError made from a number and a message would fill errno and print "[Errno 2] ..."; made
// from one message it leaves errno and filename as None, and that is what callers get here.
TEST(Guard, FileSystemErrorsCarryOnlyTheirMessage) {
    PyObject* out = guard("Test.call", []() -> PyRef { throw tamsel::IoFailure(ENOENT, "x", "gone"); });
    ASSERT_EQ(out, nullptr);
    PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
    // Fetched by hand because take_raised keeps only the type, text and notes, while this test
    // needs the exception object itself.
    PyErr_Fetch(&type, &value, &tb);
    PyErr_NormalizeException(&type, &value, &tb);
    PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
    PyRef err = check(PyObject_GetAttrString(v.get(), "errno"));
    PyRef name = check(PyObject_GetAttrString(v.get(), "filename"));
    EXPECT_EQ(err.get(), Py_None);
    EXPECT_EQ(name.get(), Py_None);
}

TEST(Guard, InternalFailuresEscapeExceptHandlers) {
    // Four ways into the same type: an Internal, a standard exception with no mapping of its own,
    // a thrown value that is no exception class, and a PyErrorSet thrown while no Python exception
    // is set. The last two have no message to pass on and get a fixed one.
    const std::vector<std::pair<std::function<void()>, std::string>> cases = {
        {[] { throw tamsel::Internal("a model's slot count is out of range"); }, "a model's slot count is out of range"},
        {[] { throw std::out_of_range("vector::at"); }, "vector::at"},
        {[] { throw 42; }, "an unknown C++ exception reached the Python boundary"},
        {[] { throw PyErrorSet{}; }, "a Python call failed without setting an exception"},
    };
    PyObject* internal = internal_failure_type();
    ASSERT_NE(internal, nullptr);
    // PyObject_IsSubclass answers -1 on error, so the results are compared with 1 and 0 and not
    // read as true or false.
    EXPECT_TRUE(PyObject_IsSubclass(internal, PyExc_BaseException) == 1);
    EXPECT_TRUE(PyObject_IsSubclass(internal, PyExc_Exception) == 0);
    for (const auto& [body, text] : cases) {
        Raised r = raise_through_guard(body);
        EXPECT_EQ(r.type, internal);
        EXPECT_EQ(r.text, text);
    }
    // The same type every time: it is made once.
    EXPECT_EQ(internal_failure_type(), internal);
    // The snippet would swallow any ordinary exception; the internal type passes its handler
    // because it derives from BaseException and not from Exception.
    Raised caught = run("try:\n    raise E('x')\nexcept Exception:\n    pass\n", {{"E", internal}});
    EXPECT_EQ(caught.type, internal);
}

// The form for entries that return an int: 0 for success, -1 with the exception set for failure.
// take_raised between the calls also clears the exception, so the next call starts without one.
TEST(Guard, StatusEntriesReportFailureAsMinusOne) {
    EXPECT_EQ(guard_status("Test.call", [] {}), 0);
    EXPECT_EQ(guard_status("Test.call", [] { throw tamsel::Refusal("no"); }), -1);
    EXPECT_EQ(take_raised().type, PyExc_ValueError);
    EXPECT_EQ(guard_status("the setup of m", [] { throw std::bad_alloc(); }), -1);
    EXPECT_EQ(take_raised().text, "out of memory while running the setup of m");
}

TEST(Guard, DescribedErrorsCarryTheirNote) {
    // The third member of PyError arrives as an entry of __notes__ and is not joined to the
    // message.
    Raised r = raise_through_guard(
        [] { throw PyError{PyExc_TypeError, "'int' object is not an instance of 'str'", "while processing 'path'"}; });
    EXPECT_EQ(r.type, PyExc_TypeError);
    EXPECT_EQ(r.notes, std::vector<std::string>{"while processing 'path'"});
}

// Argument matching, through the fast-call and constructor conventions.
constexpr Param kThree[] = {{"a", true}, {"b", true}, {"c", true}};
// The flag beside each name marks a required parameter, so this signature takes exactly three
// arguments while the next takes one or two.
constexpr Signature kThreeSig{"f", kThree};
constexpr Param kOneOrTwo[] = {{"df", true}, {"row_base", false}};
constexpr Signature kOneOrTwoSig{"ModelBank.fit_predict", kOneOrTwo};

// Makes the same call twice, once laid out as a fast call and once as a constructor call, and
// returns the refusal's message, or kNoFailure when the arguments match. All the values are
// borrowed from the caller.
std::string match_error(const Signature& sig, std::vector<PyObject*> positional,
                        std::vector<std::pair<const char*, PyObject*>> keywords) {
    // In a fast call the keyword values follow the positional ones in one array, and this tuple
    // names them in order. One positional x with c=x becomes the array {x, x}, a positional count
    // of 1 and the names ('c',).
    PyRef kwnames = check(PyTuple_New(static_cast<Py_ssize_t>(keywords.size())));
    std::vector<PyObject*> vec = positional;
    for (std::size_t i = 0; i < keywords.size(); ++i) {
        // PyTuple_SET_ITEM takes over the reference it is given, hence release().
        PyTuple_SET_ITEM(kwnames.get(), static_cast<Py_ssize_t>(i), check(PyUnicode_FromString(keywords[i].first)).release());
        vec.push_back(keywords[i].second);
    }
    // Both conventions must give the same answer, a TypeError.
    const auto type_error = [](const PyError& e) {
        EXPECT_EQ(e.type, PyExc_TypeError);
        return e.message;
    };
    // A call without keywords passes null for the names, not an empty tuple; the constructor form
    // below does the same with its dictionary.
    const std::string fast = refusal_of<PyError>(
        [&] { Args a(sig, vec.data(), static_cast<Py_ssize_t>(positional.size()), keywords.empty() ? nullptr : kwnames.get()); },
        type_error);
    PyRef tuple = check(PyTuple_New(static_cast<Py_ssize_t>(positional.size())));
    for (std::size_t i = 0; i < positional.size(); ++i) {
        // The tuple will own a reference to each item, but these are borrowed, so one is added
        // first. Without it, freeing the tuple would drop a reference the caller still counts on.
        Py_INCREF(positional[i]);
        PyTuple_SET_ITEM(tuple.get(), static_cast<Py_ssize_t>(i), positional[i]);
    }
    PyRef dict = check(PyDict_New());
    for (auto& [k, v] : keywords) PyDict_SetItemString(dict.get(), k, v);
    const std::string ctor =
        refusal_of<PyError>([&] { Args a(sig, tuple.get(), keywords.empty() ? nullptr : dict.get()); }, type_error);
    EXPECT_EQ(fast, ctor);
    return fast;
}

TEST(Args, RefusesInCPythonsWords) {
    // One object serves for every argument, since matching looks at names and counts and not at
    // values.
    PyObject* x = Py_None;
    EXPECT_EQ(match_error(kThreeSig, {}, {}), "f() missing 3 required positional arguments: 'a', 'b', and 'c'");
    EXPECT_EQ(match_error(kThreeSig, {x}, {}), "f() missing 2 required positional arguments: 'b' and 'c'");
    // a is filled by position and c by keyword, which leaves only b; with a single name missing
    // the word is "argument".
    EXPECT_EQ(match_error(kThreeSig, {x}, {{"c", x}}), "f() missing 1 required positional argument: 'b'");
    EXPECT_EQ(match_error(kThreeSig, {x, x, x, x}, {}), "f() takes 3 positional arguments but 4 were given");
    // The second positional value already fills b, so the keyword collides with it.
    EXPECT_EQ(match_error(kThreeSig, {x, x}, {{"b", x}}), "f() got multiple values for argument 'b'");
    EXPECT_EQ(match_error(kThreeSig, {x, x, x}, {{"d", x}}), "f() got an unexpected keyword argument 'd'");
    EXPECT_EQ(match_error(kThreeSig, {x, x, x}, {}), kNoFailure);
    EXPECT_EQ(match_error(kOneOrTwoSig, {x, x, x}, {}),
              "ModelBank.fit_predict() takes from 1 to 2 positional arguments but 3 were given");
    EXPECT_EQ(match_error(kOneOrTwoSig, {}, {{"row_base", x}}),
              "ModelBank.fit_predict() missing 1 required positional argument: 'df'");
    EXPECT_EQ(match_error(kOneOrTwoSig, {x, x}, {{"row_base", x}}),
              "ModelBank.fit_predict() got multiple values for argument 'row_base'");
    EXPECT_EQ(match_error(kOneOrTwoSig, {}, {{"df", x}}), kNoFailure);
}

TEST(Args, TellsGivenFromAbsent) {
    PyObject* vec[] = {Py_True};
    Args a(kOneOrTwoSig, vec, 1, nullptr);
    EXPECT_TRUE(a.given(0));
    EXPECT_FALSE(a.given(1));
    EXPECT_EQ(a.get(0), Py_True);
}

// The state is one number: 0 is free, a positive value counts the shared borrows, and -1 is a
// single exclusive borrow. A refused attempt must leave the number as it was, so it is read again
// after each refusal.
TEST(Borrow, FlagFollowsItsTransitions) {
    BorrowFlag f;
    EXPECT_TRUE(f.try_shared());
    EXPECT_TRUE(f.try_shared());
    EXPECT_EQ(f.state(), 2);
    EXPECT_FALSE(f.try_exclusive());
    EXPECT_EQ(f.state(), 2);
    f.release_shared();
    f.release_shared();
    EXPECT_EQ(f.state(), 0);
    EXPECT_TRUE(f.try_exclusive());
    EXPECT_EQ(f.state(), -1);
    EXPECT_FALSE(f.try_shared());
    EXPECT_FALSE(f.try_exclusive());
    EXPECT_EQ(f.state(), -1);
    f.release_exclusive();
    EXPECT_EQ(f.state(), 0);
}

TEST(Borrow, RefusalRaisesAtOnceAndLeavesTheFlag) {
    PyRef owner = check(PyList_New(0));
    BorrowFlag flag;
    const Py_ssize_t refs = Py_REFCNT(owner.get());
    {
        Borrow held(owner.get(), flag, BorrowKind::Exclusive, [] { return bank_busy_text("fit_predict"); });
        EXPECT_EQ(Py_REFCNT(owner.get()), refs + 1);  // the object outlives the borrow
        // The refusal comes while the second borrow is being constructed, so there is no wait for
        // the first to end.
        Raised r = raise_through_guard(
            [&] { Borrow second(owner.get(), flag, BorrowKind::Shared, [] { return bank_busy_text("predict"); }); });
        EXPECT_EQ(r.type, PyExc_RuntimeError);
        EXPECT_EQ(r.text,
                  "ModelBank.predict: the bank is in use on another thread; a bank is one ordered stream and cannot "
                  "learn from two places at once (concurrent `predict` calls are fine). Wait for the call to return, "
                  "or give each thread its own bank.");
        // Still -1: the refused borrow took nothing and so must give nothing back, or the first
        // holder would lose its exclusive hold.
        EXPECT_EQ(flag.state(), -1);
    }
    EXPECT_EQ(flag.state(), 0);
    EXPECT_EQ(Py_REFCNT(owner.get()), refs);
}

TEST(Borrow, IsGivenBackOnceOnEveryWayOut) {
    PyRef owner = check(PyList_New(0));
    BorrowFlag flag;
    Raised r = raise_through_guard([&] {
        Borrow b(owner.get(), flag, BorrowKind::Shared, [] { return std::string("busy"); });
        b.release();
        EXPECT_EQ(flag.state(), 0);
        throw tamsel::Internal("late failure");  // the scope must not release again
    });
    EXPECT_EQ(r.type, internal_failure_type());
    EXPECT_EQ(flag.state(), 0);
    raise_through_guard([&] {
        Borrow b(owner.get(), flag, BorrowKind::Exclusive, [] { return std::string("busy"); });
        throw tamsel::Refusal("bank failure");
    });
    // An exclusive borrow succeeds only on a free flag, so this shows that the exception's way out
    // gave the borrow back.
    EXPECT_TRUE(flag.try_exclusive());
}

// guard needs the lock to set a Python exception, so GilRelease must take it back while the stack
// unwinds, before guard handles the failure.
TEST(GilRelease, TakesTheLockBackWhenAFailureLeaves) {
    ASSERT_EQ(PyGILState_Check(), 1);
    Raised r = raise_through_guard([] {
        GilRelease released;
        EXPECT_EQ(PyGILState_Check(), 0);
        throw tamsel::Internal("failure without the lock");
    });
    EXPECT_EQ(PyGILState_Check(), 1);
    EXPECT_EQ(r.text, "failure without the lock");
}

// A record to hang on a class: counts live instances to see deallocation.
struct Label {
    static inline int live = 0;
    std::string text;
    explicit Label(std::string t) : text(std::move(t)) { ++live; }
    // A moved-from Label is still destroyed and counted down, so the move has to count its new
    // object too.
    Label(Label&& o) noexcept : text(std::move(o.text)) { ++live; }
    ~Label() { --live; }
};

constexpr Param kLabelParams[] = {{"text", true}};
constexpr Signature kLabelSig{"Label", kLabelParams};
constexpr Signature kLabelTextSig{"Label.text", {}};
// Runs once the arguments have matched the signature; a value that is not a str is refused by
// str(0) with a TypeError.
Label make_label(const Args& a) { return Label(std::string(a.str(0))); }

PyRef label_text(PyObject* self) { return check(PyUnicode_FromString(Instance<Label>::of(self)->record().text.c_str())); }
// CPython splits the text at the "--" line: the part in parentheses becomes __text_signature__ and
// the rest the docstring.
PyMethodDef label_methods[] = {
    noargs_def<kLabelTextSig, label_text>("text", "text($self)\n--\n\nThe label."),
    {nullptr, nullptr, 0, nullptr},
};

// These objects are constructed before main, while the interpreter starts only with the test
// environment, so the Python type has to wait for the first get().
ClassObject label_class(class_spec<Label>("vantrel._vantrel.Label", "Label(text)\n--\n\nA label.",
                                          &construct<Label, kLabelSig, make_label>, label_methods, nullptr));
ClassObject sealed_class(class_spec<Label>("vantrel._vantrel.Sealed", "Made only by the module.", nullptr, nullptr,
                                           nullptr));

TEST(ClassObject, MakesSealedHeapTypesOnce) {
    PyTypeObject* label = label_class.get();
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label_class.get(), label);
    EXPECT_STREQ(label_class.name(), "Label");
    auto* t = reinterpret_cast<PyObject*>(label);
    auto* s = reinterpret_cast<PyObject*>(sealed_class.get());
    // The script checks the type from Python's side: names, signature and docstring, and that
    // instances are not tracked by the garbage collector, have no __dict__ and accept neither new
    // attributes nor weak references. A failed assert comes back as r, its message in r.text.
    const char* checks =
        "import gc, weakref\n"
        "assert T.__module__ == 'vantrel._vantrel', T.__module__\n"
        "assert T.__qualname__ == 'Label' and T.__name__ == 'Label'\n"
        "assert T.__text_signature__ == '(text)', T.__text_signature__\n"
        "assert T.__doc__ == 'A label.', repr(T.__doc__)\n"
        "assert S.__text_signature__ is None and S.__doc__ == 'Made only by the module.'\n"
        "x = T('a')\n"
        "assert x.text() == 'a' and T.text.__text_signature__ == '($self)'\n"
        "assert not gc.is_tracked(x)\n"
        "assert not hasattr(x, '__dict__')\n"
        "for bad in (lambda: setattr(x, 'y', 1), lambda: weakref.ref(x)):\n"
        "    try:\n"
        "        bad()\n"
        "    except (AttributeError, TypeError) as e:\n"
        "        pass\n"
        "    else:\n"
        "        raise AssertionError('accepted')\n";
    Raised r = run(checks, {{"T", t}, {"S", s}});
    EXPECT_EQ(r.type, nullptr) << r.text;

    struct Refused {
        const char* code;
        PyObject* type;
        std::string text;
    };
    // Sealed was given no constructor, so calling it is refused, while Label's refusals use the
    // same words as the argument matching above. Neither type can be subclassed.
    const Refused refused[] = {
        {"class X(T): pass", PyExc_TypeError, "type 'vantrel._vantrel.Label' is not an acceptable base type"},
        {"class X(S): pass", PyExc_TypeError, "type 'vantrel._vantrel.Sealed' is not an acceptable base type"},
        {"S()", PyExc_TypeError, "cannot create 'vantrel._vantrel.Sealed' instances"},
        {"T()", PyExc_TypeError, "Label() missing 1 required positional argument: 'text'"},
        {"T(b'a')", PyExc_TypeError, "'bytes' object is not an instance of 'str'"},
        {"T('a', text='b')", PyExc_TypeError, "Label() got multiple values for argument 'text'"},
        {"weakref_target = T('a'); import weakref; weakref.ref(weakref_target)", PyExc_TypeError,
         "cannot create weak reference to 'vantrel._vantrel.Label' object"},
        {"T('a').y = 1", PyExc_AttributeError, "'vantrel._vantrel.Label' object has no attribute 'y'"},
    };
    for (const Refused& c : refused) {
        Raised got = run(c.code, {{"T", t}, {"S", s}});
        EXPECT_EQ(got.type, c.type) << c.code;
        EXPECT_EQ(got.text, c.text) << c.code;
    }
}

TEST(ClassObject, DeallocationDropsTheRecord) {
    const int before = Label::live;
    {
        // The temporary Label is moved into the object and destroyed at the end of the statement,
        // so two are counted for a moment and one remains.
        PyRef obj = make_instance(label_class.get(), Label("kept"));
        EXPECT_EQ(Label::live, before + 1);
        EXPECT_EQ(Instance<Label>::of(obj.get())->flag.state(), 0);
        EXPECT_EQ(Instance<Label>::of(obj.get())->record().text, "kept");
    }
    EXPECT_EQ(Label::live, before);
    // Nothing keeps either instance, so both are freed by reference count as soon as their
    // statement ends, with no collector run needed.
    Raised r = run("T('a'); T('b')", {{"T", reinterpret_cast<PyObject*>(label_class.get())}});
    EXPECT_EQ(r.type, nullptr);
    EXPECT_EQ(Label::live, before);
}

// A record whose move can fail, as a move that allocates can.
struct Fragile {
    static inline int live = 0;
    bool refuse_move = false;
    Fragile() { ++live; }
    // The throw must come before the count. A constructor that throws gets no matching destructor
    // call, so counting first would leave live one too high for good.
    Fragile(Fragile&& o) : refuse_move(o.refuse_move) {
        if (refuse_move) throw std::bad_alloc();
        ++live;
    }
    ~Fragile() { --live; }
};
ClassObject fragile_class(class_spec<Fragile>("vantrel._vantrel.Fragile", "Made only by the module.", nullptr, nullptr,
                                              nullptr));

TEST(ClassObject, ARecordThatCannotMoveInMakesNoObject) {
    PyTypeObject* type = fragile_class.get();
    ASSERT_NE(type, nullptr);
    // An instance of a heap type holds a reference to its type, so a creation that fails halfway
    // has to give that reference back as well.
    const Py_ssize_t type_refs = Py_REFCNT(type);
    const int before = Fragile::live;
    // f counts one, the failed move counts none and f's end takes one away, so live returns to
    // before. If the unfinished object also destroyed a record it never held, live would end at
    // before - 1.
    Raised r = raise_through_guard([&] {
        Fragile f;
        f.refuse_move = true;
        make_instance(type, std::move(f));
    });
    EXPECT_EQ(r.type, PyExc_MemoryError);
    // Only the record that was built was dropped: none was dropped unbuilt.
    EXPECT_EQ(Fragile::live, before);
    EXPECT_EQ(Py_REFCNT(type), type_refs);
    {
        PyRef ok = make_instance(type, Fragile());
        EXPECT_EQ(Fragile::live, before + 1);
    }
    EXPECT_EQ(Fragile::live, before);
}

PyRef nothing(PyObject*) { return PyRef::borrow(Py_None); }
constexpr Signature kNothingSig{"Broken.m", {}};
// A method both static and of the class: CPython refuses to make the type.
PyMethodDef broken_methods[] = {
    {"m", &noargs_entry<kNothingSig, nothing>, METH_NOARGS | METH_STATIC | METH_CLASS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};
ClassObject broken_class(class_spec<Label>("vantrel._vantrel.Broken", nullptr, nullptr, broken_methods, nullptr));

TEST(ClassObject, AFailedCreationIsARuntimeErrorWithItsCause) {
    for (int attempt = 0; attempt < 2; ++attempt) {  // nothing is cached after a failure
        try {
            broken_class.get();
            ADD_FAILURE() << "made the type";
        } catch (const PyErrorSet&) {
            // get() reports the failure by PyErrorSet and leaves the exception in the interpreter,
            // where the test must fetch it so that the second attempt starts clean.
            PyObject *type = nullptr, *value = nullptr, *tb = nullptr;
            PyErr_Fetch(&type, &value, &tb);
            PyErr_NormalizeException(&type, &value, &tb);
            PyRef t = PyRef::steal(type), v = PyRef::steal(value), b = PyRef::steal(tb);
            EXPECT_EQ(t.get(), PyExc_RuntimeError);
            EXPECT_EQ(utf8(v.get()), "An error occurred while initializing class Broken");
            // CPython's own ValueError about the method flags is kept as the cause, so the general
            // RuntimeError does not hide the reason.
            PyRef cause = PyRef::steal(PyException_GetCause(v.get()));
            ASSERT_TRUE(cause);
            EXPECT_EQ(reinterpret_cast<PyObject*>(Py_TYPE(cause.get())), PyExc_ValueError);
        }
    }
}

TEST(ClassObject, ABodyThatCannotHaveItsClassFailsInternally) {
    // The hook set below lives on after its snippet has ended; its lambda keeps that namespace,
    // and with it this list, so the types it records can be read here.
    PyRef seen = check(PyList_New(0));
    ASSERT_EQ(run("import sys\nsys.unraisablehook = lambda u: seen.append(u.exc_type)\n", {{"seen", seen.get()}}).type,
              nullptr);
    // require() is for code that cannot go on without the class: the creation error goes to
    // sys.unraisablehook, and the caller gets an internal failure naming the class.
    Raised r = raise_through_guard([] { broken_class.require(); });
    // Puts the default hook back, since the hook belongs to the whole interpreter that later tests
    // share.
    run("import sys\nsys.unraisablehook = sys.__unraisablehook__\n");
    EXPECT_EQ(r.type, internal_failure_type());
    EXPECT_EQ(r.text, "failed to create type object for `Broken`");
    ASSERT_EQ(PyList_GET_SIZE(seen.get()), 1);
    EXPECT_EQ(PyList_GET_ITEM(seen.get(), 0), PyExc_RuntimeError);
}

}  // namespace
}  // namespace vantrel::py

// The Arrow layer against polars itself, inside an embedded interpreter:
// what each polars dtype exports as, a frame of every dtype read by role and
// compared with polars' own values, chunked and sliced frames, polars' text
// casts, and a built struct column handed to polars without a copy.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "core/base/error.hpp"
#include "frame_stream.hpp"
#include "grelt/input/chunk_inputs.hpp"
#include "grelt/arrow/columns.hpp"
#include "grelt/arrow/list_columns.hpp"
#include "grelt/arrow/convert.hpp"
#include "grelt/input/extract.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/spec.hpp"
#include "embedded_polars.hpp"
#include "guard.hpp"

namespace vantrel::py {
namespace {

namespace arrow = tamsel::grelt::arrow;
namespace input = tamsel::grelt::input;
using namespace embedded;
using tamsel::grelt::Spec;

// The frame reference ends at the return, so callers rely on the table itself to keep the exported
// buffers alive.
arrow::Table table_of(const std::string& expr) {
    PyRef frame = eval(expr);
    return read_frame(frame.get());
}

// Parsing alone is not enough for the readers below: each spec also goes through check_spec, by
// reference, so whatever it changes stays in the returned list.
std::vector<Spec> specs_of(const std::string& json) {
    std::vector<Spec> out = Spec::list_from_json(json);
    for (Spec& s : out) tamsel::grelt::kinds::check_spec(s);
    return out;
}

// Each case becomes a one-column frame. The exported format is compared with the literal in the
// table, while the displayed type is compared with the name polars_name gives for the same series,
// so error messages can quote a dtype the way polars spells it.
TEST(PolarsExport, EachDtypeHasItsFormatAndName) {
    struct Case {
        const char* series;  // a polars Series expression
        const char* format;
        const char* metadata_key;  // on a dictionary's field; "" for none
    };
    // For a dictionary the format is that of the indices, not of the text: Categorical has "I"
    // (32-bit unsigned) and the two-category Enum has "C" (8-bit unsigned). A timestamp without a
    // zone still ends in a colon, so "tsu:" and "tsu:Europe/Paris" differ only in what follows it.
    const std::vector<Case> cases = {
        {"pl.Series([1], dtype=pl.Int8)", "c", ""},
        {"pl.Series([1], dtype=pl.Int16)", "s", ""},
        {"pl.Series([1], dtype=pl.Int32)", "i", ""},
        {"pl.Series([1], dtype=pl.Int64)", "l", ""},
        {"pl.Series([1], dtype=pl.Int128)", "_pli128", ""},
        {"pl.Series([1], dtype=pl.UInt8)", "C", ""},
        {"pl.Series([1], dtype=pl.UInt16)", "S", ""},
        {"pl.Series([1], dtype=pl.UInt32)", "I", ""},
        {"pl.Series([1], dtype=pl.UInt64)", "L", ""},
        {"pl.Series([1], dtype=pl.UInt128)", "_plu128", ""},
        {"pl.Series([1.0], dtype=pl.Float16)", "e", ""},
        {"pl.Series([1.0], dtype=pl.Float32)", "f", ""},
        {"pl.Series([1.0], dtype=pl.Float64)", "g", ""},
        {"pl.Series([True])", "b", ""},
        {"pl.Series(['a'])", "vu", ""},
        {"pl.Series(['a'], dtype=pl.Categorical)", "I", "_PL_CATEGORICAL2"},
        {"pl.Series(['a'], dtype=pl.Enum(['b', 'a']))", "C", "_PL_ENUM_VALUES2"},
        {"pl.Series([dt.date(2020, 1, 1)])", "tdD", ""},
        {"pl.Series([dt.datetime(2020, 1, 1)])", "tsu:", ""},
        {"pl.Series([dt.datetime(2020, 1, 1)], dtype=pl.Datetime('ns'))", "tsn:", ""},
        {"pl.Series([dt.datetime(2020, 1, 1)], dtype=pl.Datetime('ms'))", "tsm:", ""},
        {"pl.Series([dt.datetime(2020, 1, 1)], dtype=pl.Datetime('us', 'Europe/Paris'))", "tsu:Europe/Paris", ""},
        {"pl.Series([dt.timedelta(1)], dtype=pl.Duration('ns'))", "tDn", ""},
        {"pl.Series([dt.timedelta(1)], dtype=pl.Duration('us'))", "tDu", ""},
        {"pl.Series([dt.timedelta(1)], dtype=pl.Duration('ms'))", "tDm", ""},
        {"pl.Series([dt.time(1)])", "ttn", ""},
        {"pl.Series([None])", "n", ""},
        {"pl.Series([decimal.Decimal('1.5')])", "d:38,1", ""},
        {"pl.Series([b'x'])", "vz", ""},
        {"pl.Series([[1.0]])", "+L", ""},
        {"pl.Series([[1.0, 2.0]], dtype=pl.Array(pl.Float64, 2))", "+w:2", ""},
        {"pl.Series([{'a': 1, 'b': 'x'}])", "+s", ""},
    };
    for (const Case& c : cases) {
        // Bound to a global name so that the exported frame and the later polars_name(s) call look
        // at the same series.
        exec(std::string("s = ") + c.series + ".alias('c')");
        const arrow::Table t = table_of("s.to_frame()");
        ASSERT_EQ(t.columns().size(), 1u) << c.series;
        // A reference into t, so the table has to stay in scope for the rest of the iteration.
        const arrow::DataType& type = t.columns()[0].type;
        EXPECT_EQ(type.format, c.format) << c.series;
        EXPECT_EQ(arrow::display(type), text_of(eval("polars_name(s)").get())) << c.series;
        // A non-empty key marks the case as a dictionary. Its values are the first child of the
        // type, and they have to be string views even though the column's own format describes the
        // indices.
        if (*c.metadata_key != '\0') {
            ASSERT_EQ(type.id, arrow::TypeId::dictionary) << c.series;
            EXPECT_EQ(type.children[0].format, "vu") << c.series;
        }
    }
}

// Asks polars for a stream twice, once without a requested schema and once with one that wants
// another string layout. Views have to arrive both times, so the reader cannot count on a request
// to spare it from handling them.
TEST(PolarsExport, StringsComeAsViewsWhateverSchemaIsRequested) {
    // A requested schema asking for plain 32-bit-offset strings.
    arrow::StringColumnBuilder b;
    b.push("x");
    std::vector<arrow::BuiltField> fields;
    fields.push_back({"s", b.finish()});
    arrow::ArrowSchema* schema = new arrow::ArrowSchema;
    arrow::ArrowArray array;
    arrow::export_field({"", arrow::struct_array(std::move(fields), 1)}, schema, &array);
    // export_field fills a schema and an array together. Only the schema is wanted here, so the
    // array is released at once; otherwise its buffers would leak.
    array.release(&array);
    // The edit is made in the exported schema itself. The new format is a string literal, so it
    // outlives the schema whenever the capsule is destroyed.
    const_cast<char*&>(schema->children[0]->format) = const_cast<char*>("u");
    // The capsule owns the heap-allocated struct. A consumer that moves the contents out sets
    // release to null, so the destructor calls it only when it is still set, and deletes the
    // struct in either case. The name has to match in both calls, since PyCapsule_GetPointer fails
    // on a different one.
    PyRef capsule = check(PyCapsule_New(schema, "arrow_schema", [](PyObject* cap) {
        auto* s = static_cast<arrow::ArrowSchema*>(PyCapsule_GetPointer(cap, "arrow_schema"));
        if (s->release) s->release(s);
        delete s;
    }));
    bind("requested", std::move(capsule));
    exec("df = pl.DataFrame({'s': ['a', None]})");
    for (const char* how : {"df.__arrow_c_stream__()", "df.__arrow_c_stream__(requested)"}) {
        PyRef stream = eval(how);
        // The raw pointer is borrowed from the capsule, so `stream` has to stay alive until
        // from_stream has finished reading.
        auto* raw = static_cast<arrow::ArrowArrayStream*>(PyCapsule_GetPointer(stream.get(), "arrow_array_stream"));
        const arrow::Table t = arrow::Table::from_stream(raw);
        EXPECT_EQ(t.columns()[0].type.format, "vu") << how;
    }
}

// A frame of every dtype the bank reads, with nulls.
constexpr const char* kFrame = R"(
df = pl.DataFrame({
    "y": [0.25, -1.5, 3.0],
    "x": [1.0, 2.0, 4.0],
    "i8": pl.Series([1, None, -128], dtype=pl.Int8),
    "i16": pl.Series([-32768, None, 5], dtype=pl.Int16),
    "i32": pl.Series([7, None, -2147483648], dtype=pl.Int32),
    "i64": pl.Series([2**53 + 1, None, -(2**63)], dtype=pl.Int64),
    "i128": pl.Series([2**70 + 1, None, -3], dtype=pl.Int128),
    "u8": pl.Series([255, None, 0], dtype=pl.UInt8),
    "u16": pl.Series([65535, None, 1], dtype=pl.UInt16),
    "u32": pl.Series([2**32 - 1, None, 2], dtype=pl.UInt32),
    "u64": pl.Series([2**64 - 1, None, 3], dtype=pl.UInt64),
    "u128": pl.Series([2**64, None, 4], dtype=pl.UInt128),
    # 128-bit keys within the 64-bit range: a wider key is refused
    "i128k": pl.Series([2**62 + 1, None, -(2**63)], dtype=pl.Int128),
    "u128k": pl.Series([2**63 - 1, None, 4], dtype=pl.UInt128),
    "f16": pl.Series([0.1, None, 65504.0], dtype=pl.Float16),
    "f32": pl.Series([0.1, None, -1e30], dtype=pl.Float32),
    "f64": pl.Series([0.1, None, float("inf")], dtype=pl.Float64),
    "b": pl.Series([True, None, False]),
    "dec": pl.Series([decimal.Decimal("12345678901234567890.123456789"), None, decimal.Decimal("-0.000000001")]),
    "nul": pl.Series([None, None, None]),
    "s": pl.Series(["x", None, "a string longer than twelve"]),
    "cat": pl.Series(["p", None, "q"], dtype=pl.Categorical),
    "enum": pl.Series(["b", None, "a"], dtype=pl.Enum(["a", "b", "c"])),
    "d": pl.Series([dt.date(1970, 1, 2), None, dt.date(1900, 3, 4)]),
    "dt_us": pl.Series([dt.datetime(2020, 1, 2, 3, 4, 5, 6), None, dt.datetime(1700, 1, 1)]),
    "dt_ns": pl.Series([dt.datetime(2020, 1, 2, 3, 4, 5, 6), None, dt.datetime(1970, 1, 1)], dtype=pl.Datetime("ns")),
    "dt_ms": pl.Series([dt.datetime(2020, 1, 2, 3, 4, 5, 6000), None, dt.datetime(1969, 12, 31)], dtype=pl.Datetime("ms")),
    "dt_tz": pl.Series([dt.datetime(2020, 6, 1, 12), None, dt.datetime(2020, 12, 1, 12)], dtype=pl.Datetime("us", "America/New_York")),
    "du_ns": pl.Series([dt.timedelta(microseconds=1), None, dt.timedelta(days=-3)], dtype=pl.Duration("ns")),
    "du_us": pl.Series([dt.timedelta(microseconds=1), None, dt.timedelta(days=-3)], dtype=pl.Duration("us")),
    "du_ms": pl.Series([dt.timedelta(milliseconds=1), None, dt.timedelta(days=-3)], dtype=pl.Duration("ms")),
})
numbers = ["i8", "i16", "i32", "i64", "i128", "u8", "u16", "u32", "u64", "u128", "f16", "f32", "f64", "b", "dec", "nul"]
keys = ["i8", "i16", "i32", "i64", "i128k", "u8", "u16", "u32", "u64", "u128k", "f64", "b", "s", "cat", "enum", "d", "dt_tz", "nul"]
texts = ["s", "cat", "enum", "nul", "i64", "f32", "b", "dec", "d", "dt_ns"]
clocks = ["d", "dt_us", "dt_ns", "dt_ms", "dt_tz", "du_ns", "du_us", "du_ms"]
specs = [{"name": "numbers", "model": {"type": "ew_ridge"}, "halflife": 10, "targets": ["y"], "features": numbers}]
specs += [{"name": "key " + c, "model": {"type": "ew_ridge"}, "halflife": 10, "targets": ["y"], "features": ["x"],
           "group": c} for c in keys]
specs += [{"name": "text " + c, "model": {"type": "ew_ridge"}, "halflife": 10, "targets": ["y"], "features": ["x"],
           "session": c, "session_gap": "reset"} for c in texts]
specs += [{"name": "clock " + c, "model": {"type": "ew_ridge"}, "halflife": "1h", "max_dclock": "1d",
           "targets": ["y"], "features": ["x"], "clock": c} for c in clocks]

def unit_ns(s):
    if s.dtype == pl.Date:
        return 86_400_000_000_000
    return {"ns": 1, "us": 1_000, "ms": 1_000_000}[s.dtype.time_unit]

def expected(name, form):
    # Each form computed from polars' own values, by Python's rules.
    vals = df[name].to_list()
    if form == "a number":
        return [None if v is None else float(v) for v in vals]
    if form == "an integer key":
        if df[name].dtype == pl.UInt64:
            return vals
        return [v if v is not None and -(2**63) <= v < 2**63 else None for v in vals]
    if form == "text":
        return df[name].cast(pl.String, strict=False).to_list()
    m = unit_ns(df[name])
    return [None if v is None else v * m for v in df[name].to_physical().to_list()]

def mismatches(got):
    out = []
    for (name, form), values in got.items():
        want = expected(name, form)
        if values != want:
            out.append(f"{name} as {form}: got {values}, want {want}")
    return out
)";

// One input column's values as a Python list, None for a null.
PyRef as_list(const input::InputValues& v) {
    // The visitor is compiled once for each form, and the type of the form's values picks the
    // Python constructor. Text is told apart first because it is read through at(), while the
    // numeric forms share values() and are then split by element type.
    return std::visit(
        [](const auto& f) -> PyRef {
            const auto& c = f.values;
            const Py_ssize_t n = static_cast<Py_ssize_t>(c.size());
            PyRef list = check(PyList_New(n));
            for (Py_ssize_t i = 0; i < n; ++i) {
                PyObject* item;
                // Validity is tested before the value is read, as the slot under a null has no
                // meaning. None gets a new reference because the list takes one over for every
                // slot, whichever branch made the item.
                if (!c.valid(i)) {
                    item = Py_NewRef(Py_None);
                } else if constexpr (std::is_same_v<std::decay_t<decltype(c)>, arrow::TextValues>) {
                    const std::string_view s = c.at(static_cast<std::size_t>(i));
                    item = PyUnicode_FromStringAndSize(s.data(), static_cast<Py_ssize_t>(s.size()));
                } else {
                    using T = std::decay_t<decltype(c.values()[0])>;
                    // Unsigned 64-bit values need a branch of their own: 2**64 - 1 from the u64
                    // column would come out as -1 through the signed constructor. Doubles become
                    // Python floats, so an infinity survives and compares equal to polars' value.
                    const T x = c.values()[static_cast<std::size_t>(i)];
                    if constexpr (std::is_same_v<T, double>)
                        item = PyFloat_FromDouble(x);
                    else if constexpr (std::is_same_v<T, std::uint64_t>)
                        item = PyLong_FromUnsignedLongLong(x);
                    else
                        item = PyLong_FromLongLong(x);
                }
                // A failed constructor leaves item null, which check turns into an exception
                // before anything is stored. Otherwise the reference moves into the list.
                PyList_SET_ITEM(list.get(), i, check(item).release());
            }
            return list;
        },
        v.form);
}

// Reads `frame_expr` with the specs of kFrame and returns what differs from
// polars' own values; also how many forms were read.
std::vector<std::string> compare_with_polars(const std::string& frame_expr, std::size_t& forms, bool& f64_borrowed) {
    // Running the script again rebuilds df, specs and the Python helpers, so no call depends on
    // what an earlier test left in the interpreter.
    exec(kFrame);
    // The specs are written as Python dicts and passed over as JSON, so one list of column names
    // drives both the frame's script and the C++ readers.
    const auto specs = specs_of(text_of(eval("__import__('json').dumps(specs)").get()));
    PyRef frame = eval(frame_expr);
    const auto t = std::make_shared<const arrow::Table>(read_frame(frame.get()));
    // The casts are polars' own, of the frame the columns came from.
    PyRef unnested = PyObject_HasAttrString(frame.get(), "struct") ? eval("(" + frame_expr + ").struct.unnest()")
                                                                    : PyRef::borrow(frame.get());
    // The casts have to exist before extraction, which takes them as an argument.
    // text_cast_columns narrows the work to the columns these specs need as text, and here polars
    // is expected to cast every one of them.
    const input::TextCasts casts = cast_to_text({unnested.get(), t}, input::text_cast_columns(*t, specs));
    EXPECT_TRUE(casts.refusals.empty());
    // The last argument is the row number of the chunk's first row. It is zero here because the
    // frame is read as the start of the data.
    const input::ChunkInputs in = input::extract_inputs(*t, casts, specs, 0);
    PyRef got = check(PyDict_New());
    for (const input::InputColumn& c : in.columns) {
        // Keyed by name and form together, because one column may be read in several forms: i64 is
        // a number, an integer key and text. The name alone would let a later form overwrite an
        // earlier one. The explicit lengths mean the views need no terminating null.
        PyRef key = check(Py_BuildValue("(s#s#)", c.name.data(), static_cast<Py_ssize_t>(c.name.size()),
                                        c.values.form_text().data(),
                                        static_cast<Py_ssize_t>(c.values.form_text().size())));
        // PyDict_SetItem takes its own references, unlike the list macro above, so the temporary
        // list and the key can drop theirs afterwards.
        check(PyDict_SetItem(got.get(), key.get(), as_list(c.values).get()));
        // y stands for the best case, a Float64 column without nulls, whose buffer can be used in
        // place when it lies in one chunk. The flag keeps the caller's value if y is never met.
        if (c.name == "y") f64_borrowed = c.values.as<input::InputValues::Number>().values.borrows();
    }
    forms = in.columns.size();
    bind("got", std::move(got));
    // The comparison runs in Python with ==, so integers beyond the precision of a double, such as
    // 2**53 + 1 read as a key, are compared exactly. An empty list means full agreement.
    PyRef bad = eval("mismatches(got)");
    std::vector<std::string> out;
    for (Py_ssize_t i = 0; bad && i < PyList_GET_SIZE(bad.get()); ++i) out.push_back(text_of(PyList_GET_ITEM(bad.get(), i)));
    return out;
}

// A form used by several specs is counted once: x is a feature in nearly all of them and adds one.
// i64 adds three, as number, integer key and text, while s adds one, because its group and session
// uses are the same text. The parts below sum to 48.
TEST(ReadPolars, EveryDtypeInEveryFormEqualsPolarsOwnValues) {
    std::size_t forms = 0;
    bool borrowed = false;
    const std::vector<std::string> bad = compare_with_polars("df", forms, borrowed);
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    // y and x, 16 numbers, 18 keys (8 of them as text), 4 texts not read as
    // keys already, 8 clocks.
    EXPECT_EQ(forms, 2u + 16 + 18 + 4 + 8);
    // df is one chunk, so its y is expected to point into polars' memory instead of at a copy.
    EXPECT_TRUE(borrowed);
}

TEST(ReadPolars, ChunkedAndSlicedFramesReadTheSame) {
    // Two batches: a frame's struct series keeps its chunks in its stream,
    // and each chunk is a slice with an offset of its own.
    std::size_t forms = 0;
    // Starts as the opposite of the expected result, so the check below also fails if y was never
    // read.
    bool borrowed = true;
    // One row and then two, joined without rechunking. The uneven split puts the first row in one
    // batch and the null row with the last row in the other, so an offset or validity bit taken
    // from the wrong batch shows up as a mismatch.
    const std::string chunked = "pl.concat([df.slice(0, 1).to_struct('t'), df.slice(1, 2).to_struct('t')], rechunk=False)";
    std::vector<std::string> bad = compare_with_polars(chunked, forms, borrowed);
    EXPECT_TRUE(bad.empty()) << ::testing::PrintToString(bad);
    EXPECT_FALSE(borrowed);  // copied into one run
    // Confirms that the input really had two chunks. If polars had merged them, the comparison
    // above would have passed without testing anything new.
    EXPECT_EQ(table_of(chunked).batch_count(), 2u);

    // A slice of one chunk is read in place, at its offset.
    exec("big = pl.DataFrame({'y': [float(i) for i in range(10)]})\npart = big.slice(3, 4)");
    const arrow::Table t = table_of("part");
    const auto numbers = arrow::read_numbers(t.columns()[0]);
    // Fatal when it fails, because the address check below only means something for a borrowed
    // buffer.
    ASSERT_TRUE(numbers.borrows());
    // The address of the first value of the whole column. `big` stays bound in the interpreter, so
    // the buffer remains valid while it is compared.
    const auto base = PyLong_AsUnsignedLongLong(eval("big['y']._s.as_single_ptr()").get());
    // slice(3, 4) skips three doubles, so the borrowed values begin 3 * 8 = 24 bytes past the
    // base. The next check reads rows 3 to 6, which shows that the length was cut as well.
    EXPECT_EQ(reinterpret_cast<std::uintptr_t>(numbers.values().data()), base + 3 * sizeof(double));
    EXPECT_EQ(std::vector<double>(numbers.values().begin(), numbers.values().end()), (std::vector<double>{3, 4, 5, 6}));
}

// Covers a list and a duration column, for which polars itself refuses the cast to String. The
// expected text is built from polars' own error at run time, so the test fixes how the message is
// put together and not how polars words its part.
TEST(ReadPolars, AKeyPolarsCannotCastIsRefusedWithPolarsOwnWords) {
    exec(R"(
frame = pl.DataFrame({"y": [1.0], "x": [2.0], "l": [[1.0]], "du": pl.Series([dt.timedelta(1)], dtype=pl.Duration("us"))})
def cast_error(c):
    try:
        frame[c].cast(pl.String, strict=False)
    except pl.exceptions.PolarsError as e:
        return str(e)
)");
    for (const char* column : {"l", "du"}) {
        const auto specs = specs_of(std::string(R"([{"name": "g", "model": {"type": "ew_ridge"}, "halflife": 10,
            "targets": ["y"], "features": ["x"], "group": ")") + column + "\"}]");
        PyRef frame = eval("frame");
        const auto t = std::make_shared<const arrow::Table>(read_frame(frame.get()));
        const input::TextCasts casts = cast_to_text({frame.get(), t}, input::text_cast_columns(*t, specs));
        // cast_to_text does not throw on a failed cast: it records the refusal, and extract_inputs
        // raises it later, when it can name the spec and the role the column plays.
        ASSERT_EQ(casts.refusals.size(), 1u);
        const std::string polars_error = text_of(eval(std::string("cast_error('") + column + "')").get());
        const std::string dtype = text_of(eval(std::string("polars_name(frame['") + column + "'])").get());
        try {
            input::extract_inputs(*t, casts, specs, 0);
            // Reached only when extraction did not throw, so a missing refusal fails the test
            // instead of passing unnoticed.
            ADD_FAILURE() << column;
        } catch (const tamsel::Refusal& e) {
            EXPECT_EQ(e.message(), std::string("spec \"g\": group column \"") + column + "\" has dtype " + dtype +
                                       ", which cannot be used as a key: " + polars_error);
        }
    }
}

TEST(ReadPolars, AKeyPast64BitsIsRefusedNotReadAsNull) {
    // 2**70 and 2**70 + 1 are two groups; read as null they would be one
    const auto specs = specs_of(R"([{"name": "g", "model": {"type": "ew_ridge"}, "halflife": 10,
        "targets": ["y"], "features": ["x"], "group": "k"}])");
    PyRef frame = eval(R"(pl.DataFrame({"y": [1.0] * 3, "x": [2.0] * 3,
                                        "k": pl.Series([1, 2**70, 2**70 + 1], dtype=pl.Int128)}))");
    const auto t = std::make_shared<const arrow::Table>(read_frame(frame.get()));
    try {
        // The chunk is said to start at row 40. The first value out of range, 2**70, sits at index
        // 1, so the message has to name row 40 + 1 = 41. Index 2 is out of range too, but only the
        // first is reported.
        input::extract_inputs(*t, cast_to_text({frame.get(), t}, input::text_cast_columns(*t, specs)), specs, 40);
        ADD_FAILURE();
    } catch (const tamsel::Refusal& e) {
        EXPECT_EQ(e.message(), "spec \"g\": group column \"k\" has dtype i128 and a value at row 41 beyond the "
                               "64-bit integer range, which cannot be a key (cast the column to String to key by its "
                               "decimal text)");
    }
}

// Both values lack the stream method and get the same opening words. What follows depends on the
// value: a LazyFrame is pointed to collect(), while an int gets the general advice.
TEST(ReadPolars, ReadFrameRefusesWhatIsNoFrame) {
    const struct {
        const char* value;
        const char* message;
    } cases[] = {
        {"3", "expected a data frame, got int: it has no __arrow_c_stream__ method; pass a polars DataFrame "
              "(polars.DataFrame(df) makes one from a dict of columns or a list of rows)"},
        {"pl.LazyFrame({'x': [1.0]})", "expected a data frame, got LazyFrame: it has no __arrow_c_stream__ method; a "
                                       "LazyFrame is a query, not its rows: pass df.collect()"},
    };
    for (const auto& c : cases) {
        PyRef value = eval(c.value);
        try {
            read_frame(value.get());
            ADD_FAILURE() << c.value;
        } catch (const PyError& e) {
            // The exception carries its Python type and text as plain members, so both can be
            // checked without an error being set in the interpreter.
            EXPECT_EQ(e.type, PyExc_TypeError);
            EXPECT_EQ(e.message, c.message);
        }
    }
}

// Fills one builder for each output kind, with a null or an edge value in most of them, wraps the
// columns in a struct, and lets polars compare the result with a series written by hand. Row i of
// each builder has to match entry i of `want`.
TEST(WritePolars, AStructColumnReachesPolarsAsBuilt) {
    const std::size_t n = 4;
    arrow::FloatColumnBuilder pred = arrow::FloatColumnBuilder::for_gather(n);
    // Two ways to a null: row 1 is marked valid but holds NaN, and row 3 holds an ordinary 0.0 but
    // is marked invalid. `want` has None for both, so NaN must not reach polars as a number.
    const double p[n] = {1.5, std::numeric_limits<double>::quiet_NaN(), -2.0, 0.0};
    const std::uint8_t valid[n] = {1, 1, 1, 0};
    pred.gather(p, valid, nullptr);
    // Taken before finish() gives the column away, to be compared at the end with the address
    // polars reports.
    const double* pred_buffer = pred.values();
    arrow::FloatColumnBuilder full(n);
    for (std::size_t i = 0; i < n; ++i) full.store(i, static_cast<double>(i) / 4);
    const double* full_buffer = full.values();
    arrow::FixedColumnBuilder<std::int32_t> state(n);
    // Writes -1, 0, 1, 2, and the null set afterwards covers the 1 in row 2. The column is
    // expected to read -1, 0, null, 2.
    for (std::size_t i = 0; i < n; ++i) state.set(i, static_cast<std::int32_t>(i) - 1);
    state.set_null(2);
    arrow::FixedColumnBuilder<std::int64_t> run(n);
    // Only the last row is written. The first three are expected as 0 and not as null, so a row
    // left unset has to be a valid zero.
    run.set(3, INT64_MAX);
    arrow::BoolColumnBuilder drift(n);
    // Rows 2 and 3 are never set and are expected as False, which keeps an unset flag distinct
    // from the null in row 1.
    drift.set(0, true);
    drift.set_null(1);
    arrow::StringColumnBuilder label;
    // The empty string has to stay apart from the null pushed after it. The third label is the
    // UTF-8 form of text with two accented letters, so its byte length differs from its character
    // count.
    for (const char* s : {"up", "", "d\xc3\xa9j\xc3\xa0"}) label.push(s);
    label.push_null();
    // Four rows with four meanings: a list whose infinity is expected as a null element, a null
    // list, an empty list and a plain one. The second and third must not be confused.
    arrow::FloatListColumnBuilder coef;
    coef.push(std::vector<double>{1.0, std::numeric_limits<double>::infinity()});
    coef.push_null();
    coef.push(std::vector<double>{});
    coef.push(std::vector<double>{-0.5});

    std::vector<arrow::BuiltField> fields;
    fields.push_back({"pred_y", pred.finish()});
    fields.push_back({"n_eff", full.finish()});
    fields.push_back({"state", state.finish()});
    fields.push_back({"run_mode", run.finish()});
    fields.push_back({"drift_y", drift.finish()});
    fields.push_back({"class", label.finish()});
    fields.push_back({"coef", coef.finish()});
    // Code 0 is expected as null, and codes 1 to 3 select the categories in order, so code 1 is
    // "below_min_settled_frac". The order of `reasons` in the script below has to follow the same
    // numbering.
    fields.push_back({"withheld_reason", arrow::reason_column(std::vector<std::uint8_t>{0, 1, 2, 3})});
    PyRef holder = holder_of({"my spec", arrow::struct_array(std::move(fields), static_cast<std::int64_t>(n))});
    bind("holder", std::move(holder));
    // The holder is turned into a series once, and the checks that follow use `got`. The dtype of
    // `want` is spelled out because polars could not infer Int32 or the Enum from Python values.
    exec(R"(
got = pl.Series(holder)
reasons = pl.Enum(["below_min_settled_frac", "below_min_periods", "above_max_error_inflation"])
want = pl.Series("my spec", [
    {"pred_y": 1.5, "n_eff": 0.0, "state": -1, "run_mode": 0, "drift_y": True, "class": "up", "coef": [1.0, None], "withheld_reason": None},
    {"pred_y": None, "n_eff": 0.25, "state": 0, "run_mode": 0, "drift_y": None, "class": "", "coef": None, "withheld_reason": "below_min_settled_frac"},
    {"pred_y": -2.0, "n_eff": 0.5, "state": None, "run_mode": 0, "drift_y": False, "class": "d\u00e9j\u00e0", "coef": [], "withheld_reason": "below_min_periods"},
    {"pred_y": None, "n_eff": 0.75, "state": 2, "run_mode": 2**63 - 1, "drift_y": False, "class": None, "coef": [-0.5], "withheld_reason": "above_max_error_inflation"},
], dtype=pl.Struct({"pred_y": pl.Float64, "n_eff": pl.Float64, "state": pl.Int32, "run_mode": pl.Int64,
                    "drift_y": pl.Boolean, "class": pl.String, "coef": pl.List(pl.Float64), "withheld_reason": reasons}))
)");
    EXPECT_EQ(text_of(eval("got.name").get()), "my spec");
    // Comparing the pointer with Py_True is enough, as Python has a single True object. The dtype
    // is checked before the values, so a wrong type is reported as such.
    EXPECT_EQ(eval("got.dtype == want.dtype").get(), Py_True) << text_of(eval("got.dtype").get());
    EXPECT_EQ(eval("got.struct.field('withheld_reason').dtype == reasons").get(), Py_True);
    EXPECT_EQ(eval("got.equals(want)").get(), Py_True) << text_of(eval("got.to_list()").get());
    // polars reads the float buffers we filled, not copies of them.
    EXPECT_EQ(PyLong_AsVoidPtr(eval("got.struct.field('n_eff')._s.as_single_ptr()").get()), full_buffer);
    // Arrow keeps nulls in a separate bitmap, so even the column with nulls can be handed over at
    // its original address.
    EXPECT_EQ(PyLong_AsVoidPtr(eval("got.struct.field('pred_y')._s.as_single_ptr()").get()), pred_buffer);
}

// With no rows there are no values to infer types from, so the names and the length have to come
// from the exported schema and the explicit count of 0.
TEST(WritePolars, AnEmptyStructKeepsItsFields) {
    std::vector<arrow::BuiltField> fields;
    fields.push_back({"pred_y", arrow::FloatColumnBuilder(0).finish()});
    fields.push_back({"withheld_reason", arrow::reason_column({})});
    bind("holder", holder_of({"s", arrow::struct_array(std::move(fields), 0)}));
    exec("got = pl.Series(holder)");  // the capsules hand their contents over once
    EXPECT_EQ(text_of(eval("got.struct.fields").get()), "['pred_y', 'withheld_reason']");
    EXPECT_EQ(text_of(eval("len(got)").get()), "0");
}

}  // namespace
}  // namespace vantrel::py

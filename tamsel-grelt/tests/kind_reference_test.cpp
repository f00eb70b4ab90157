// The kind reference in docs/kinds/ keeps pace with the option declarations:
// every option of every kind has a row in its page's Options table, no row
// names an option that no longer exists, and every field of the spec record
// has a row in the index's table of shared fields.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/kinds.hpp"
#include "grelt/spec/options/all_options.hpp"
#include "grelt/spec/spec.hpp"

#ifndef VANTREL_KIND_DOCS
#error "VANTREL_KIND_DOCS must name the folder of the kind reference"
#endif

namespace tamsel::grelt {
namespace {

// Records the name of each field a record declares, flattened groups included.
struct NameRecorder {
    std::vector<std::string> names;
    template <class T, class... O>
    void operator()(std::string_view name, T&, O&&...) {
        names.emplace_back(name);
    }
};

template <class Record>
std::vector<std::string> declared_names() {
    Record r{};
    NameRecorder v;
    fields(v, r);
    return v.names;
}

template <std::size_t... I>
std::vector<std::pair<std::string, std::vector<std::string>>> kind_options(std::index_sequence<I...>) {
    return {{std::string(kinds::kKinds[I].word),
             declared_names<typename options::OptionsOf<static_cast<kinds::Kind>(I)>::type>()}...};
}

std::string read_page(const std::string& path) {
    std::ifstream in(path);
    if (!in) return {};
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The names in the first cell of the rows of the table under `heading`
// (a "## " heading), where that cell is one backticked name: "| `name` |".
std::set<std::string> table_names(const std::string& page, std::string_view heading) {
    std::set<std::string> names;
    std::istringstream in(page);
    std::string line;
    bool inside = false;
    while (std::getline(in, line)) {
        if (line.rfind("## ", 0) == 0) {
            inside = std::string_view(line).substr(3) == heading;
            continue;
        }
        if (!inside || line.rfind("| `", 0) != 0) continue;
        const std::size_t end = line.find("` |", 3);
        if (end == std::string::npos) continue;
        names.insert(line.substr(3, end - 3));
    }
    return names;
}

const std::string kDocs = VANTREL_KIND_DOCS;

TEST(KindReference, EveryOptionOfEveryKindHasARowAndEveryRowAnOption) {
    const auto kinds_and_options = kind_options(std::make_index_sequence<kinds::kKindCount>{});
    ASSERT_EQ(kinds_and_options.size(), 21u);
    for (const auto& [word, declared] : kinds_and_options) {
        const std::string path = kDocs + "/" + word + ".md";
        const std::string page = read_page(path);
        if (page.empty()) {
            ADD_FAILURE() << "kind " << word << ": no page " << path;
            continue;
        }
        const std::set<std::string> rows = table_names(page, "Options");
        for (const std::string& name : declared)
            EXPECT_TRUE(rows.count(name)) << "kind " << word << ": option `" << name << "` has no row in " << path;
        for (const std::string& row : rows)
            EXPECT_TRUE(std::find(declared.begin(), declared.end(), row) != declared.end())
                << "kind " << word << ": row `" << row << "` in " << path << " names no option of the kind";
    }
}

TEST(KindReference, EverySpecFieldHasARowInTheIndex) {
    const std::string path = kDocs + "/README.md";
    const std::string page = read_page(path);
    ASSERT_FALSE(page.empty()) << "no index " << path;
    const std::set<std::string> rows = table_names(page, "Spec fields");
    const std::vector<std::string> declared = declared_names<Spec>();
    ASSERT_EQ(declared.size(), 37u);
    for (const std::string& name : declared)
        EXPECT_TRUE(rows.count(name)) << "spec field `" << name << "` has no row in " << path;
    for (const std::string& row : rows)
        EXPECT_TRUE(std::find(declared.begin(), declared.end(), row) != declared.end())
            << "row `" << row << "` in " << path << " names no spec field";
}

TEST(KindReference, TableNamesReadsOnlyTheNamedTable) {
    const std::string page =
        "# k\n## Options\n| option | meaning |\n| --- | --- |\n| `a` | x |\n| `b_c` | y |\nplain | `z` |\n"
        "## Outputs\n| `out` | z |\n";
    EXPECT_EQ(table_names(page, "Options"), (std::set<std::string>{"a", "b_c"}));
    EXPECT_EQ(table_names(page, "Outputs"), (std::set<std::string>{"out"}));
    EXPECT_TRUE(table_names(page, "Notes").empty());
}

}  // namespace
}  // namespace tamsel::grelt

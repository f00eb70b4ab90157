/*
 * Converts targets between their written forms and TargetSpec records. Reading goes through
 * make_targets, which hands tables to make_target and stops at the first refusal. Writing goes
 * through codec_as, which asks written_form for the shape of each entry.
 */
#include "grelt/spec/target.hpp"

#include <fmt/format.h>

#include "core/base/error.hpp"
#include "core/text/quote.hpp"

namespace tamsel::grelt {

namespace {

TargetSpec make_target(TargetTable&& t) {
    const std::string& column = t.column;
    if (t.relative && !t.relative_to)
        throw Refusal(fmt::format(
            "target {}: relative needs relative_to, the column of the same row the target is taken against",
            text::quoted(column)));
    const auto must_not_be_empty = [&](const char* field) {
        throw Refusal(fmt::format("target {}: {} must not be empty", text::quoted(column), field));
    };
    // These run after the relative_to check, so a table with an empty column and a lone relative
    // is refused for the missing relative_to.
    if (column.empty()) must_not_be_empty("column");
    if (t.name && t.name->empty()) must_not_be_empty("name");
    if (t.relative_to && t.relative_to->empty()) must_not_be_empty("relative_to");
    TargetSpec out;
    out.column = column;
    out.relative_to = std::move(t.relative_to);
    out.relative = t.relative.value_or(Relative::difference);
    out.name = t.name ? std::move(*t.name) : column;
    return out;
}

}  // namespace

Targets make_targets(std::vector<WrittenTarget>&& written) {
    Targets out;
    for (WrittenTarget& e : written) {
        if (auto* bare = std::get_if<std::string>(&e.value))
            out.push(TargetSpec::bare(std::move(*bare)));
        else
            out.push(make_target(std::move(std::get<TargetTable>(e.value))));
    }
    return out;
}

WrittenTarget written_form(const TargetSpec& t) {
    // Column "px" named "px" goes out as the bare text; named "ret" it needs a table.
    if (!t.relative_to && t.name == t.column) return {t.column};
    TargetTable table;
    table.column = t.column;
    table.relative_to = t.relative_to;
    // `relative` is only meaningful (and only read back) with relative_to.
    if (t.relative_to) table.relative = t.relative;
    // Set even when it equals the column, since the omit_if in TargetTable's field list drops it
    // on writing.
    table.name = t.name;
    return {std::move(table)};
}

std::vector<WrittenTarget> codec_as(const Targets& t) {
    std::vector<WrittenTarget> written;
    written.reserve(t.entries.size());
    for (const TargetSpec& e : t.entries) written.push_back(written_form(e));
    return written;
}

}  // namespace tamsel::grelt

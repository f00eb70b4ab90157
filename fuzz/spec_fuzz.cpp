// Spec lists read from any text: reading refuses or succeeds, never crashes;
// each spec read is checked as a bank would check it, and writes JSON that
// reads back to a spec writing the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz_support.hpp"
#include "grelt/kinds/spec_check.hpp"
#include "grelt/spec/spec.hpp"

using tamsel::grelt::Spec;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    std::vector<Spec> specs;
    try {
        specs = Spec::list_from_json(text);
    } catch (const tamsel::Refusal&) {
        return 0;
    }
    for (Spec& spec : specs) {
        const std::string written = spec.to_json();
        FUZZ_CHECK(Spec::from_json(written).to_json() == written);
        try {
            tamsel::grelt::kinds::check_spec(spec);
        } catch (const tamsel::Refusal&) {
            continue;
        }
        // The defaults a check fills in are written and read like any value.
        const std::string checked = spec.to_json();
        FUZZ_CHECK(Spec::from_json(checked).to_json() == checked);
    }
    return 0;
}

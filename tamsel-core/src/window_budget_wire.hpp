#pragma once
// The wire form of the window budget that specs and saved configurations
// store: a map of one entry, {"thin": MiB} or {"refuse": MiB}, the MiB a
// number with words. (The target-gap policy declares its names in gaps.hpp.)
#include <string_view>

#include "core/codec/field_options.hpp"
#include "core/gaps.hpp"
#include "core/window.hpp"
#include "core/wire_names.hpp"

namespace tamsel {

constexpr std::string_view codec_enum_name(const WindowBudget&) { return "WindowBudget"; }

template <class V, codec::Self<WindowBudget> E>
void variants(V& v, E& e) {
    v(std::in_place_index<0>, wire::names::window_budget[0], e, codec::via(&WindowThin::mib), codec::inf_text);
    v(std::in_place_index<1>, wire::names::window_budget[1], e, codec::via(&WindowRefuse::mib), codec::inf_text);
}

}  // namespace tamsel

#pragma once

#include <string>
#include <string_view>

// The bytes of `line` whose codes are even, each followed by one space. A
// space counts as even when the last non-space byte before it was echoed;
// spaces before the first non-space byte are not echoed.
std::string filter_even_codes(std::string_view line);

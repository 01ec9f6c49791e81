#pragma once

#include <cstddef>
#include <string_view>

// The longest line the filter judges: what the dialogue's line buffer holds.
constexpr std::size_t longest_line = 83;

// The echoed text of a line, held in place: the program takes no memory
// beyond its line buffer, so the filter may not allocate either.
struct echoed_text {
    char bytes[2 * longest_line];
    std::size_t length;

    // Asked for by name, not converted to: a view kept past this value
    // would dangle.
    std::string_view view() const { return {bytes, length}; }
};

// The bytes of `line` whose codes are even, each followed by one space. A
// space counts as even when the last non-space byte before it was echoed;
// spaces before the first non-space byte are not echoed. Of a longer line
// only the first `longest_line` bytes are judged, as the dialogue keeps no
// more of one.
echoed_text filter_even_codes(std::string_view line);

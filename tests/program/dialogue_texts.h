#pragma once

// The texts of the dialogue as the tests expect them: the one copy that the
// program's tests, the Windows console driver and packages.sh (which reads
// the lines below as they are written) share. The program keeps its own copy,
// so that a text changed there alone fails the tests.

#include <string_view>

namespace dialogue_texts {

// Written first, on a line of its own.
inline constexpr std::string_view prompt = "Input string: ";
// Written after the echo, on a line of its own.
inline constexpr std::string_view closing_message = "Press any key ... ";

// A text as a screen shows it: without its trailing blanks.
constexpr std::string_view on_screen(std::string_view text)
{
    return text.substr(0, text.find_last_not_of(' ') + 1);
}

} // namespace dialogue_texts

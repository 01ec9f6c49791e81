#pragma once

#include "even_code_filter.h"

#include <cstddef>
#include <span>
#include <string_view>

// The line as the dialogue keeps it: its first `longest_line` bytes, without
// the line end. Bytes, not a C string: a zero byte is part of it.
struct kept_line {
    char bytes[longest_line];
    std::size_t length;

    std::string_view view() const { return {bytes, length}; }
};

// Fills the front of `into` with what has come of the input, at least one
// byte; 0 once the input has ended.
using input_reader = std::size_t (*)(std::span<char> into);

// Reads one line, however long, through `read_input` into `buffer` and keeps
// its first `longest_line` bytes. The rest of it is looked for its end where
// it lies in `buffer`, never copied: a gigabyte-long line costs its reads and
// one scan. The end of input ends the line too. What follows the line end in
// the last block read is not taken.
kept_line read_line(std::span<char> buffer, input_reader read_input);

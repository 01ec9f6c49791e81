/*
 * Reads block after block into the same buffer, copying out what the line still has room for
 * before the next read overwrites it.
 */
#include "line_reader.h"

#include <algorithm>
#include <cstring>

kept_line read_line(std::span<char> buffer, input_reader read_input)
{
    kept_line line{};
    for (;;) {
        const std::size_t got = read_input(buffer);
        if (got == 0)
            return line;
        const std::span<const char> block = buffer.first(got);
        const auto* line_end = static_cast<const char*>(std::memchr(block.data(), '\n', block.size()));
        const std::size_t before_end
            = line_end != nullptr ? static_cast<std::size_t>(line_end - block.data()) : got;
        // With 80 bytes kept and 10 before the end, 3 are copied; a full line copies 0 and reads
        // on.
        const std::size_t kept = std::min(before_end, sizeof line.bytes - line.length);
        std::memcpy(line.bytes + line.length, block.data(), kept);
        line.length += kept;
        if (line_end != nullptr)
            return line;
    }
}

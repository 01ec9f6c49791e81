#include "even_code_filter.h"

std::string filter_even_codes(std::string_view line)
{
    std::string echoed;
    echoed.reserve(2 * line.size());
    // Odd until the line shows a non-space byte, so leading spaces are not echoed.
    int held_code = 1;
    for (const char byte : line) {
        if (byte != ' ')
            held_code = static_cast<unsigned char>(byte);
        if (held_code % 2 == 0) {
            echoed += byte;
            echoed += ' ';
        }
    }
    return echoed;
}

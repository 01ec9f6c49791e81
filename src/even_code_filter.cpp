#include "even_code_filter.h"

echoed_text filter_even_codes(std::string_view line)
{
    echoed_text echoed;
    echoed.length = 0;
    // Odd until the line shows a non-space byte, so leading spaces are not echoed.
    int held_code = 1;
    for (const char byte : line.substr(0, longest_line)) {
        if (byte != ' ')
            held_code = static_cast<unsigned char>(byte);
        if (held_code % 2 == 0) {
            echoed.bytes[echoed.length++] = byte;
            echoed.bytes[echoed.length++] = ' ';
        }
    }
    return echoed;
}

// The filter against the rule, written here again from its statement and
// not from the filter's code: a byte other than a space is echoed when its
// code is even; a space is echoed when the last non-space byte before it in
// the line was echoed, and not when there is none; each echoed byte is
// followed by one space. Only the first 83 bytes of a longer line count.

#include "even_code_filter.h"
#include "property.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace {

bool is_even(char byte) { return static_cast<unsigned char>(byte) % 2 == 0; }

// Whether the byte at `at` is echoed: a space looks back for the last
// non-space byte before it.
bool is_echoed(std::string_view line, std::size_t at)
{
    if (line[at] != ' ')
        return is_even(line[at]);
    const std::size_t last_non_space = line.find_last_not_of(' ', at);
    return last_non_space != std::string_view::npos && is_even(line[last_non_space]);
}

std::string expected_echo(std::string_view line)
{
    line = line.substr(0, 83);
    std::string echoed;
    for (std::size_t at = 0; at < line.size(); ++at) {
        if (is_echoed(line, at)) {
            echoed += line[at];
            echoed += ' ';
        }
    }
    return echoed;
}

} // namespace

// Lines of up to 200 bytes: 83 and what lies either side of the cut.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size > 200)
        return 0;
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    require(filter_even_codes(line).view() == expected_echo(line), "the echo follows the rule");
    return 0;
}

#include "even_code_filter.h"

#include <gtest/gtest.h>

#include <string>
#include <type_traits>

using namespace std::string_literals;

namespace {

// A view taken of a temporary result would dangle, so none is taken unasked.
static_assert(!std::is_convertible_v<echoed_text, std::string_view>);

// `count` echoed bytes `byte`, each with its space.
std::string echoed_pairs(char byte, std::size_t count)
{
    std::string pairs;
    for (std::size_t i = 0; i < count; ++i)
        pairs += {byte, ' '};
    return pairs;
}

struct filter_case {
    const char* what;
    std::string line;
    std::string echoed;
};

void PrintTo(const filter_case& c, std::ostream* out) { *out << c.what; }

class even_code_filter : public testing::TestWithParam<filter_case> { };

TEST_P(even_code_filter, echoes_the_even_bytes_and_the_spaces_after_them)
{
    EXPECT_EQ(filter_even_codes(GetParam().line).view(), GetParam().echoed);
}

const filter_case cases[] = {
    {"empty line", "", ""},
    {"letters", "abcd", "b d "},
    {"space after an echoed byte", "ab cd", "b   d "},
    {"space after a byte not echoed", "a b", "b "},
    {"spaces between echoed bytes", "x y z", "x   z "},
    {"digits", "0 1 2", "0   2 "},
    {"run of spaces after an echoed byte", "bb  c", "b b     "},
    {"tab is odd, not a space", "b\td", "b d "},
    {"trailing spaces", "ab  ", "b     "},
    {"mixed case and punctuation", "Hello, World", "H l l ,   r l d "},
    {"bytes above 0x7f", "\xE0\xE1", "\xE0 "},
    {"all odd", "aeiou AEIOU yY", ""},
    {"leading spaces are not echoed", "  b", "b "},
    {"only spaces", "   ", ""},
    {"leading space before an odd byte", " a b", "b "},
    {"zero byte is an even byte of the line", "a\0b"s, "\0 b "s},
    {"carriage return is an odd byte", "d\rb", "d b "},
    {"space after a carriage return is not echoed", "b\r d", "b d "},
    {"line of 83 bytes", std::string(83, 'b'), echoed_pairs('b', 83)},
    // The result has room for the longest line only; bytes past it are not judged.
    {"even bytes past the 83rd", std::string(83, 'b') + std::string(200, 'd'), echoed_pairs('b', 83)},
    {"even byte right after 83 odd ones", std::string(83, 'a') + "b", ""},
};

INSTANTIATE_TEST_SUITE_P(lines, even_code_filter, testing::ValuesIn(cases));

// Every byte but the space, alone and with a space after it, which it decides
// too. The bytes judged wrongly are listed in one line.
TEST(even_code_filter_bytes, every_byte_other_than_space_is_judged_by_its_own_parity)
{
    std::string judged_wrongly;
    for (int code = 0; code < 256; ++code) {
        if (code == ' ')
            continue;
        const std::string byte(1, static_cast<char>(code));
        const bool even = code % 2 == 0;
        if (filter_even_codes(byte).view() != (even ? byte + " " : "")
            || filter_even_codes(byte + " ").view() != (even ? byte + "   " : ""))
            judged_wrongly.append(" ").append(std::to_string(code));
    }
    EXPECT_EQ(judged_wrongly, "") << "bytes whose parity the filter misjudged";
}

} // namespace

/*
 * Feeds byte sequences to a key_bytes object one byte at a time and checks at which byte it
 * reports a whole key. Each row of the table pairs the bytes with the length expected, and many
 * rows add a byte after the key that must not be fed. The rows cover single bytes, UTF-8
 * characters, escape sequences, and input that is broken, cut short or endless, where a key must
 * end at 32 bytes.
 */
#include "key_bytes.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace {

constexpr std::size_t not_whole = 0; // the reader's deadline ends it

struct key_case {
    const char* what;
    // A row with a zero byte needs the s suffix on its literal, or the string would stop before
    // that byte.
    std::string bytes; // the key, then what was typed after it
    std::size_t key_length;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// key_case.
void PrintTo(const key_case& c, std::ostream* out) { *out << c.what; }

// How many of `bytes` the key takes.
std::size_t key_length_of(const std::string& bytes)
{
    // A new key for each call, so no row starts with bytes left from another.
    key_bytes key;
    for (const char byte : bytes) {
        // The loop stops at the first take that returns true. For "\x1b[15~x" that is the fifth
        // byte, ~, so 5 is returned and x is never fed. Where char is signed, 0xC3 is held as -61,
        // and the cast turns it back into 195.
        if (key.take(static_cast<unsigned char>(byte)))
            return key.size();
    }
    return not_whole;
}

class key_grammar : public testing::TestWithParam<key_case> { };

TEST_P(key_grammar, tells_where_the_key_ends)
{
    EXPECT_EQ(key_length_of(GetParam().bytes), GetParam().key_length);
}

// One key a line, so that a new row changes one line: clang-format would pack
// them (and clang-format-14 aligning arrays of structs fails on this table).
// clang-format off
const key_case keys[] = {
    {"letter", "kx", 1},
    {"Enter", "\rx", 1},
    {"zero byte", "\0x"s, 1},
    {"Ctrl+C", "\x03x", 1},
    {"delete", "\x7fx", 1},
    {"two-byte character", "\xC3\xA9x", 2},
    {"three-byte character", "\xE2\x82\xACx", 3},
    {"four-byte character", "\xF0\x9F\x98\x80x", 4},
    {"lowest two-byte lead", "\xC0\x80x", 2},
    {"highest two-byte lead", "\xDF\xBFx", 2},
    {"lowest three-byte lead", "\xE0\xA4\x85x", 3},
    {"highest three-byte lead", "\xEF\xBF\xBDx", 3},
    {"highest four-byte lead", "\xF7\xBF\xBF\xBFx", 4},
    {"continuation byte alone", "\x80x", 1},
    {"last continuation byte alone", "\xBFx", 1},
    {"byte 0xF8, no lead", "\xF8\x80", 1},
    {"byte 0xFF, no lead", "\xFF\x80", 1},
    {"Latin-1 e acute, then a letter", "\xE9x", 2},
    {"character cut by a letter", "\xE2\x82x", 3},
    {"character cut short", "\xE2\x82", not_whole},
    {"lone Escape", "\x1b", not_whole},
    {"arrow up", "\x1b[Ax", 3},
    {"F5", "\x1b[15~x", 5},
    {"Ctrl+Shift+arrow", "\x1b[1;6Cx", 6},
    {"sequence ending in @", "\x1b[2@x", 4},
    {"sequence ending in ~", "\x1b[3~x", 4},
    {"intermediate byte", "\x1b[1 qx", 5},
    {"rxvt Shift+Insert", "\x1b[2$x", 4},
    {"Linux console F1", "\x1b[[Ax", 4},
    {"Linux console F5", "\x1b[[Ex", 4},
    {"control sequence cut by Enter", "\x1b[1\rx", 4},
    {"control sequence cut short", "\x1b[15", not_whole},
    {"F1", "\x1bOPx", 3},
    {"keypad Enter", "\x1bOMx", 3},
    {"Ctrl+F1 as SS3", "\x1bO5Px", 4},
    {"SS3 with parameters", "\x1bO1;5Px", 6},
    {"Alt+x", "\x1bxy", 2},
    {"Alt+Enter", "\x1b\ry", 2},
    {"Alt+e acute", "\x1b\xC3\xA9y", 3},
    {"Alt+arrow up", "\x1b\x1b[Ax", 4},
    {"Alt+F1", "\x1b\x1bOPx", 4},
    {"Alt+Linux console F1", "\x1b\x1b[[Ax", 5},
    {"Alt+Escape", "\x1b\x1b", not_whole},
    {"Escape three times", "\x1b\x1b\x1b\x1b", 3},
    {"Escape, Escape and a letter", "\x1b\x1bxy", 3},
    {"endless control sequence", "\x1b[" + std::string(100, '1'), 32},
    {"endless SS3", "\x1bO" + std::string(100, ';'), 32}, // the longest key, as promised
};
// clang-format on

INSTANTIATE_TEST_SUITE_P(keys, key_grammar, testing::ValuesIn(keys));

} // namespace

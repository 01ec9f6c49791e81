/*
 * Runs read_line over prepared input and checks both the bytes it keeps and how far it reads. Each
 * row refills the shared input, which read_fed_input hands out in blocks while counting them in
 * taken. At most the first 83 bytes of a line are kept, yet a longer line is still read up to its
 * line end or the end of the input.
 */
#include "line_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

using namespace std::string_literals;

namespace {

// The input, handed over at most `block` bytes a read, as a pipe hands over
// what its writer has written so far.
struct fed_input {
    std::string bytes;
    std::size_t block;
    std::size_t taken = 0;
};
fed_input input;

std::size_t read_fed_input(std::span<char> into)
{
    // The smallest of block size, room in the buffer and bytes left. With "ab\ncd" in blocks of 2,
    // two reads bring taken to 4, past the line end at the third byte. Once all is taken the count
    // is 0.
    const std::size_t count = std::min({input.block, into.size(), input.bytes.size() - input.taken});
    std::memcpy(into.data(), input.bytes.data() + input.taken, count);
    input.taken += count;
    return count;
}

struct line_case {
    const char* what;
    std::string bytes;
    std::size_t block;
    std::size_t buffer_size;
    std::string kept;
    // How much of the input is read: up to the end of the block that holds
    // the line end, and no further.
    std::size_t taken;
};

void PrintTo(const line_case& c, std::ostream* out) { *out << c.what; }

class line_reader : public testing::TestWithParam<line_case> { };

TEST_P(line_reader, keeps_the_first_bytes_of_the_line_and_reads_no_block_past_its_end)
{
    const line_case& c = GetParam();
    // Omitting taken resets it to 0. An old offset beyond a shorter new input would make the
    // unsigned subtraction in read_fed_input wrap.
    input = {c.bytes, c.block};
    std::string buffer(c.buffer_size, '\xff');
    const kept_line line = read_line(buffer, read_fed_input);
    EXPECT_EQ(line.view(), c.kept);
    EXPECT_EQ(input.taken, c.taken) << "bytes read of " << c.bytes.size();
}

// Has to be defined above cases, whose rows copy it while the file's globals are initialised in
// order.
const std::string a83(83, 'a');

const line_case cases[] = {
    {"short line in one block", "ab cd\nnext\n", 64, 64, "ab cd", 11},
    {"short line a byte a read, as from a terminal", "ab cd\nnext\n", 64, 1, "ab cd", 6},
    {"line end first in a block", "ab\ncd", 2, 64, "ab", 4},
    {"line end last in a block", "ab\ncd", 3, 64, "ab", 3},
    {"empty line", "\nab\n", 64, 64, "", 4},
    {"no input", "", 64, 64, "", 0},
    {"input ends without a line end", "ab cd", 2, 64, "ab cd", 5},
    {"zero bytes are kept", "a\0b\n"s, 64, 64, "a\0b"s, 4},
    {"carriage return is kept", "a\r\n", 64, 64, "a\r", 3},
    {"line of 83 bytes", a83 + "\n", 64, 64, a83, 84},
    {"line of 84 bytes keeps 83", a83 + "b\n", 64, 64, a83, 85},
    {"long line across many blocks", a83 + std::string(5000, 'b') + "\nc", 100, 100, a83, 5085},
    {"long line, a byte a read", a83 + "bbb\nc", 1, 1, a83, 87},
    {"long line without a line end", a83 + std::string(300, 'b'), 7, 64, a83, 383},
    {"reads are no larger than the buffer", "abcdef\n", 64, 4, "abcdef", 7},
};

INSTANTIATE_TEST_SUITE_P(lines, line_reader, testing::ValuesIn(cases));

} // namespace

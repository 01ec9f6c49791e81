// The line reader over any input, split into any reads as a pipe or a
// terminal splits it, into a buffer of any size: the line is the first 83
// bytes before the first line end, or before the end of input; nothing
// after the block that holds the line end is read, and nothing of the
// buffer past what a read filled is looked at.
//
// The fuzzer's bytes: the first gives the buffer's size, 1 to 256 bytes;
// then each read, a byte for its length, 1 to 256, and that many bytes of
// input. A read longer than the buffer comes in as many reads as it fills.

#include "line_reader.h"
#include "property.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <sanitizer/asan_interface.h>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

// The input's reads not yet made, and what has been read so far.
struct stream {
    std::span<const std::uint8_t> reads;
    std::span<const std::uint8_t> rest_of_read;
    bool line_end_read = false;
    bool ended = false;
};

stream input;

// As standard input is read: the front of `into` is filled, at least a
// byte, and the rest of it is made unreadable until the next read.
std::size_t read_from_stream(std::span<char> into)
{
    require(!input.line_end_read, "nothing after the block with the line end is read");
    require(!input.ended, "nothing is read after the end of input");
    require(!into.empty(), "a read has room for a byte at least");
    if (input.rest_of_read.empty() && !input.reads.empty()) {
        const std::size_t length = std::min<std::size_t>(input.reads[0] + 1U, input.reads.size() - 1);
        input.rest_of_read = input.reads.subspan(1, length);
        input.reads = input.reads.subspan(1 + length);
    }
    const std::size_t got = std::min(input.rest_of_read.size(), into.size());
    ASAN_UNPOISON_MEMORY_REGION(into.data(), into.size());
    std::copy_n(input.rest_of_read.begin(), got, into.begin());
    ASAN_POISON_MEMORY_REGION(into.data() + got, into.size() - got);
    input.line_end_read = std::find(into.begin(), into.begin() + static_cast<std::ptrdiff_t>(got), '\n')
        != into.begin() + static_cast<std::ptrdiff_t>(got);
    input.rest_of_read = input.rest_of_read.subspan(got);
    input.ended = got == 0;
    return got;
}

// The bytes of all the reads, one after another.
std::string whole_input(std::span<const std::uint8_t> reads)
{
    std::string bytes;
    while (!reads.empty()) {
        const std::size_t length = std::min<std::size_t>(reads[0] + 1U, reads.size() - 1);
        bytes.append(reinterpret_cast<const char*>(reads.data() + 1), length);
        reads = reads.subspan(1 + length);
    }
    return bytes;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    if (size == 0)
        return 0;
    const std::span<const std::uint8_t> reads(data + 1, size - 1);
    std::vector<char> buffer(data[0] + 1U);
    ASAN_POISON_MEMORY_REGION(buffer.data(), buffer.size());
    input = {reads, {}, false, false};
    const kept_line line = read_line(buffer, read_from_stream);
    ASAN_UNPOISON_MEMORY_REGION(buffer.data(), buffer.size());

    const std::string bytes = whole_input(reads);
    const std::size_t line_end = bytes.find('\n');
    require(line.view() == std::string_view(bytes).substr(0, std::min<std::size_t>(line_end, 83)),
        "the line is the first 83 bytes before the line end, or the end of input");
    if (line_end == std::string::npos)
        require(input.ended, "without a line end, the input is read to its end");
    else
        require(input.line_end_read, "the input is read up to its line end");
    return 0;
}

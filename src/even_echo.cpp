// even_echo: asks for one line and echoes the bytes of it whose codes are
// even, then waits for a key press.

#include "even_code_filter.h"
#include "platform.h"

#include <cstdio>
#include <string_view>

namespace {

// The program takes no notice of its arguments, so it cannot print its
// version: the file carries it, for `strings` to find.
[[gnu::used]] constexpr char name_and_version[] = EVEN_ECHO_NAME_AND_VERSION;

// Room for the longest line the filter judges, 83 bytes, and a terminating zero.
constexpr std::size_t line_capacity = longest_line + 1;

void write_text(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// The next byte of standard input, or EOF at its end. Input that has not
// come yet is waited for, also where the descriptor or the terminal is set
// not to wait.
int next_byte()
{
    int byte = std::getchar();
    while (byte == EOF && wait_for_more_input())
        byte = std::getchar();
    return byte;
}

// Reads and drops what is left of the line, however long, in constant memory.
// fgets stops at the line end and scans the stream's buffer a block at a
// time; skipping byte by byte (scanf "%*[^\n]") took some 2.5 times as long
// as cat on a gigabyte-long line.
void drop_rest_of_line()
{
    char block[4096];
    for (;;) {
        block[sizeof block - 1] = 'x'; // fgets puts its terminating zero here only when the block fills
        const bool filled
            = std::fgets(block, sizeof block, stdin) != nullptr && block[sizeof block - 1] == '\0';
        if (filled && block[sizeof block - 2] != '\n')
            continue;
        // Short of a full block, fgets stopped at the line end, unless it
        // met the end of input or an error, which it marks.
        const bool stopped_short = std::feof(stdin) || std::ferror(stdin);
        if (filled || !stopped_short || !wait_for_more_input())
            return;
    }
}

// Reads one line without its line end and returns its length. The line is
// bytes, not a C string: a zero byte is part of it. Of a longer line only the
// first 83 bytes are kept.
std::size_t read_line(char (&line)[line_capacity])
{
    std::size_t length = 0;
    int byte = 0;
    while (length < line_capacity - 1 && (byte = next_byte()) != EOF && byte != '\n')
        line[length++] = static_cast<char>(byte);
    line[length] = '\0';
    if (length == line_capacity - 1)
        drop_rest_of_line();
    return length;
}

} // namespace

int run_console_dialogue()
{
    // Blocks as large as cat's, not stdio's own 4 KiB: a long line is dropped
    // in a tenth of the reads. Static, so that the program stays off the heap.
    alignas(4096) static char input_buffer[128 * 1024];
    set_up_standard_streams(input_buffer);
    char line[line_capacity];

    write_text("Input string: \n");
    std::fflush(stdout);
    const std::size_t length = read_line(line);
    write_text(filter_even_codes({line, length}).view());
    // The keyboard is taken before the closing message shows, so that a key
    // pressed as it appears is not echoed.
    take_keyboard();
    write_text("\nPress any key ... \n");
    std::fflush(stdout);
    wait_for_key();
    return 0;
}

int main() { return run_console_dialogue(); }

// even_echo: asks for one line and echoes the bytes of it whose codes are
// even, then waits for a key press.

#include "console_key.h"
#include "even_code_filter.h"

#include <cstdio>
#include <string_view>

namespace {

// Room for 83 bytes of text and a terminating zero.
constexpr std::size_t line_capacity = 84;

void write_text(std::string_view text) { std::fwrite(text.data(), 1, text.size(), stdout); }

// Reads one line without its line end and returns its length. The line is
// bytes, not a C string: a zero byte is part of it. Of a longer line only the
// first 83 bytes are kept; the rest of it, however long, is read and dropped
// in constant memory, which leaves standard input at the next line.
std::size_t read_line(char (&line)[line_capacity])
{
    std::size_t length = 0;
    int byte = 0;
    while (length < line_capacity - 1 && (byte = std::getchar()) != EOF && byte != '\n')
        line[length++] = static_cast<char>(byte);
    line[length] = '\0';
    if (length == line_capacity - 1) {
        std::scanf("%*[^\n]");
        std::getchar();
    }
    return length;
}

} // namespace

int run_console_dialogue()
{
    ignore_broken_pipe();
    char line[line_capacity];

    write_text("Input string: \n");
    std::fflush(stdout);
    const std::size_t length = read_line(line);
    write_text(filter_even_codes({line, length}));
    write_text("\nPress any key ... \n");
    std::fflush(stdout);
    wait_for_key();
    return 0;
}

int main() { return run_console_dialogue(); }

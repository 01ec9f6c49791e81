// even_echo: asks for one line and echoes the bytes of it whose codes are
// even, then waits for a key press.

#include "even_code_filter.h"
#include "line_reader.h"
#include "platform.h"

namespace {

// The program takes no notice of its arguments, so it cannot print its
// version: the file carries it, for `strings` to find.
[[gnu::used]] constexpr char name_and_version[] = EVEN_ECHO_NAME_AND_VERSION;

} // namespace

int run_console_dialogue()
{
    // Blocks as large as cat's, so that a long line is dropped in as few
    // reads. Static, so that the program stays off the heap.
    alignas(4096) static char input_buffer[128 * 1024];
    set_up_standard_streams();

    write_output("Input string: \n");
    const kept_line line = read_line(input_buffer, read_input);
    // Out before the keyboard is taken, which may stop a background job.
    write_output(filter_even_codes(line.view()).view());
    // The keyboard is taken before the closing message shows, so that a key
    // pressed as it appears is not echoed.
    take_keyboard();
    write_output("\nPress any key ... \n");
    wait_for_key();
    return 0;
}

int main() { return run_console_dialogue(); }

#include "platform.h"

#include <conio.h>
#include <cstdio>
#include <io.h>

// Windows raises no signal for a closed pipe.
void set_up_standard_streams() { }

// A read there waits until input comes or ends. A console hands a read one
// line, so a block never takes the key, which _getch reads from the
// console's own input buffer whatever standard input is. Standard input
// stays in text mode, as the C library's streams read it: CR LF comes as LF.
std::size_t read_input(std::span<char> into)
{
    const int got = _read(0, into.data(), static_cast<unsigned>(into.size()));
    return got > 0 ? static_cast<std::size_t>(got) : 0;
}

// A write there waits for the pipe's reader or the console, and no signal
// cuts it (wine too waits on a pipe left non-blocking): the C library's
// stream writes the text, in text mode (LF as CR LF), and hands it on at once.
void write_output(std::string_view text)
{
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A console echoes keys only while a program reads a line from it: keys
// pressed before _getch wait unechoed in its input buffer.
void take_keyboard() { }

void wait_for_key() { _getch(); }

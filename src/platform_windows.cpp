#include "platform.h"

#include <conio.h>
#include <cstdio>

// Windows raises no signal for a closed pipe. A console hands standard input
// over a line per read, so a block never takes the key, which _getch reads
// from the console's own input buffer whatever standard input is.
void set_up_standard_streams(std::span<char> input_buffer)
{
    std::setvbuf(stdin, input_buffer.data(), _IOFBF, input_buffer.size());
}

// A read of standard input there waits until input comes or ends.
bool wait_for_more_input() { return false; }

// A console echoes keys only while a program reads a line from it: keys
// pressed before _getch wait unechoed in its input buffer.
void take_keyboard() { }

void wait_for_key() { _getch(); }

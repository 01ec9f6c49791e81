#include "platform.h"

#include <csignal>
#include <cstdio>
#include <unistd.h>

void set_up_standard_streams(std::span<char> input_buffer)
{
    std::signal(SIGPIPE, SIG_IGN);
    // A terminal out of canonical mode (stty -icanon) hands a read all that
    // has been typed, the key after the line too: read from it byte by byte,
    // so that the line's end is the last byte taken. Pipes and files are
    // read in large blocks, the way cat reads them.
    if (isatty(STDIN_FILENO))
        std::setvbuf(stdin, nullptr, _IONBF, 0);
    else
        std::setvbuf(stdin, input_buffer.data(), _IOFBF, input_buffer.size());
}

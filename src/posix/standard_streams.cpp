#include "platform.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <poll.h>
#include <termios.h>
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

namespace {

// A terminal out of canonical mode with MIN 0 (stty -icanon min 0) returns
// nothing when nothing has been typed: no end of input, which only a
// terminal in canonical mode reports (Ctrl+D, or a hang-up).
bool is_terminal_returning_at_once()
{
    termios settings{};
    return tcgetattr(STDIN_FILENO, &settings) == 0 && (settings.c_lflag & ICANON) == 0;
}

} // namespace

bool wait_for_more_input()
{
    const bool would_block = std::ferror(stdin) && (errno == EAGAIN || errno == EWOULDBLOCK);
    const bool terminal = isatty(STDIN_FILENO) != 0;
    if (!would_block && !(std::feof(stdin) && terminal && is_terminal_returning_at_once()))
        return false;
    // The descriptor's blocking mode is the caller's, shared with whoever
    // else has it open: it is waited on, not changed.
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    // A terminal that has hung up reads as ended for ever, without a mark
    // of the end that would tell it apart.
    if ((ready.revents & (POLLERR | POLLNVAL)) != 0 || (terminal && (ready.revents & POLLHUP) != 0))
        return false;
    std::clearerr(stdin);
    return true;
}

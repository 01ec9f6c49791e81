#include "platform.h"

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <sched.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool input_is_terminal = false;
// The last read of standard input took less than it asked for.
bool last_read_short = false;

// A terminal out of canonical mode with MIN 0 (stty -icanon min 0) returns
// nothing when nothing has been typed: no end of input, which only a
// terminal in canonical mode reports (Ctrl+D, or a hang-up).
bool is_terminal_returning_at_once()
{
    termios settings{};
    return tcgetattr(STDIN_FILENO, &settings) == 0 && (settings.c_lflag & ICANON) == 0;
}

// Waits until standard input can be read; false where it never will again.
bool wait_until_readable()
{
    // The descriptor's blocking mode is the caller's, shared with whoever
    // else has it open: it is waited on, not changed.
    pollfd ready{STDIN_FILENO, POLLIN, 0};
    while (poll(&ready, 1, -1) < 0) {
        if (errno != EINTR)
            return false;
    }
    // A terminal that has hung up reads as ended for ever, without a mark
    // of the end that would tell it apart.
    return (ready.revents & (POLLERR | POLLNVAL)) == 0
        && !(input_is_terminal && (ready.revents & POLLHUP) != 0);
}

// Waits until standard output can take more, or has failed: the next write
// tells which. As for input, the descriptor's mode is shared, so it is
// waited on, not changed.
bool wait_until_writable()
{
    pollfd ready{STDOUT_FILENO, POLLOUT, 0};
    return poll(&ready, 1, -1) > 0;
}

} // namespace

void set_up_standard_streams()
{
    std::signal(SIGPIPE, SIG_IGN);
    input_is_terminal = isatty(STDIN_FILENO) != 0;
}

std::size_t read_input(std::span<char> into)
{
    // A terminal out of canonical mode (stty -icanon) hands a read all that
    // has been typed, the key after the line too: it is read byte by byte,
    // so that the line's end is the last byte taken. Pipes and files are
    // read in blocks as large as `into`.
    const std::size_t wanted = input_is_terminal ? 1 : into.size();
    // A pipe's writer slower than this reader leaves the pipe empty after
    // each read, and each of its writes wakes the reader again for a few
    // KiB: a 1 GiB line took twice cat's time so, which cat's own write
    // between its reads spares it. Giving the processor up once before the
    // next read lets the writer fill the pipe further first.
    if (last_read_short)
        sched_yield();
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, into.data(), wanted);
        if (got > 0) {
            last_read_short = static_cast<std::size_t>(got) < wanted;
            return static_cast<std::size_t>(got);
        }
        const bool nothing_yet = got < 0 ? errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR
                                         : input_is_terminal && is_terminal_returning_at_once();
        if (!nothing_yet || !wait_until_readable())
            return 0;
    }
}

void write_output(std::string_view text)
{
    while (!text.empty()) {
        const ssize_t put = write(STDOUT_FILENO, text.data(), text.size());
        if (put > 0) {
            text.remove_prefix(static_cast<std::size_t>(put));
            continue;
        }
        // No handler returns while the program writes, so no write is interrupted.
        const bool would_wait = put < 0 && (errno == EAGAIN || errno == EWOULDBLOCK);
        if (!would_wait || !wait_until_writable())
            return;
    }
}

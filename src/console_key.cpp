#include "console_key.h"

#ifdef _WIN32

#include <conio.h>

// Windows raises no signal for a closed pipe.
void ignore_broken_pipe() { }

void wait_for_key() { _getch(); }

#else

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

constexpr int ending_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM};

int console = -1;
termios saved_settings;

// Safe in a signal handler: it only calls tcsetattr.
void leave_raw_mode() { tcsetattr(console, TCSAFLUSH, &saved_settings); }

extern "C" void leave_raw_mode_and_end(int signal_number)
{
    leave_raw_mode();
    std::signal(signal_number, SIG_DFL);
    std::raise(signal_number);
}

// Keys are read byte by byte as typed: no echo, no line editing, and Ctrl+C,
// Ctrl+Z, Ctrl+\ and Ctrl+S arrive as keys instead of acting on the program.
termios raw_settings()
{
    termios raw = saved_settings;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

bool enter_raw_mode()
{
    if (tcgetattr(console, &saved_settings) != 0)
        return false;
    // A signal that ends the program during the wait must not leave the
    // terminal raw; signals the caller ignores stay ignored.
    for (const int signal_number : ending_signals) {
        struct sigaction action { };
        sigaction(signal_number, nullptr, &action);
        if (action.sa_handler == SIG_IGN)
            continue;
        action.sa_handler = leave_raw_mode_and_end;
        sigemptyset(&action.sa_mask);
        for (const int other : ending_signals)
            sigaddset(&action.sa_mask, other);
        action.sa_flags = 0;
        sigaction(signal_number, &action, nullptr);
    }
    const termios raw = raw_settings();
    return tcsetattr(console, TCSANOW, &raw) == 0;
}

// Arrow, function and non-ASCII keys send several bytes, which need not
// arrive in one read: what follows within a tenth of a second belongs to
// the same key press and is read too, so that none is left for the shell.
void read_one_key()
{
    char bytes[64];
    ssize_t got = 0;
    do
        got = read(console, bytes, sizeof bytes);
    while (got < 0 && errno == EINTR);
    if (got <= 0)
        return;
    termios draining = raw_settings();
    draining.c_cc[VMIN] = 0;
    draining.c_cc[VTIME] = 1;
    tcsetattr(console, TCSANOW, &draining);
    while (read(console, bytes, sizeof bytes) > 0) { }
}

} // namespace

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

void wait_for_key()
{
    // Standard input may be a file or a pipe; the keyboard is the
    // controlling terminal, and without one there is nothing to wait for.
    console = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (console < 0)
        return;
    if (enter_raw_mode()) {
        read_one_key();
        leave_raw_mode();
    }
    close(console);
}

#endif

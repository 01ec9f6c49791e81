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
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// Signals that end the program, and the two of job control. While the key is
// awaited each of them finds the terminal as the shell left it.
constexpr int handled_signals[] = {SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGTSTP, SIGCONT};
constexpr int signal_count = sizeof handled_signals / sizeof handled_signals[0];

// Terminals send the bytes of one key press together; over a slow link they
// may come a few milliseconds apart. A lone Escape is told from the start of
// a sequence by its next byte not coming within this time.
constexpr int rest_of_key_ms = 100;
constexpr int for_ever = -1;
constexpr unsigned char escape = 0x1b;

int console = -1;
termios saved_settings;
struct sigaction saved_actions[signal_count];

void enter_raw_mode();

sigset_t handled_set()
{
    sigset_t handled;
    sigemptyset(&handled);
    for (const int signal_number : handled_signals)
        sigaddset(&handled, signal_number);
    return handled;
}

// Safe in a signal handler, as are all the calls it makes.
void leave_raw_mode()
{
    const sigset_t handled = handled_set();
    sigset_t before;
    sigprocmask(SIG_BLOCK, &handled, &before);
    // TCSANOW keeps what was typed after the key for the shell.
    tcsetattr(console, TCSANOW, &saved_settings);
    for (int i = 0; i < signal_count; ++i)
        sigaction(handled_signals[i], &saved_actions[i], nullptr);
    sigprocmask(SIG_SETMASK, &before, nullptr);
}

extern "C" void on_signal(int signal_number)
{
    const int saved_errno = errno;
    if (signal_number == SIGCONT) {
        // Continued after SIGSTOP, which cannot be caught: the shell may
        // have reset the terminal meanwhile.
        enter_raw_mode();
    } else {
        // With the caller's own dispositions back in place the signal does
        // what it would have done: end the program, stop it, or nothing if
        // the caller ignores it.
        leave_raw_mode();
        sigset_t this_one;
        sigemptyset(&this_one);
        sigaddset(&this_one, signal_number);
        sigprocmask(SIG_UNBLOCK, &this_one, nullptr);
        raise(signal_number);
        // Still here: the program was stopped and has been continued, or
        // the signal is ignored.
        enter_raw_mode();
    }
    errno = saved_errno;
}

// Keys are read byte by byte as typed: no echo, no line editing, and Ctrl+C,
// Ctrl+Z, Ctrl+\ and Ctrl+S arrive as keys instead of acting on the program.
// Reads never block; poll does the waiting.
void enter_raw_mode()
{
    struct sigaction action { };
    action.sa_handler = on_signal;
    action.sa_mask = handled_set();
    for (const int signal_number : handled_signals)
        sigaction(signal_number, &action, nullptr);
    termios raw = saved_settings;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IXON);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    tcsetattr(console, TCSANOW, &raw);
}

// Reads one byte, waiting at most `timeout_ms`; false when none came.
bool read_byte(unsigned char& byte, int timeout_ms)
{
    for (;;) {
        pollfd ready{console, POLLIN, 0};
        const int events = poll(&ready, 1, timeout_ms);
        if (events < 0 && errno == EINTR)
            continue; // stopped and continued, or the window resized
        // A terminal that has hung up reads as ended, again and again.
        if (events <= 0 || (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0)
            return false;
        const ssize_t got = read(console, &byte, 1);
        if (got == 1)
            return true;
        if (got < 0 && errno != EINTR && errno != EAGAIN)
            return false;
    }
}

// How many bytes follow a UTF-8 lead byte.
int continuation_bytes(unsigned char lead)
{
    if (lead >= 0xF8)
        return 0;
    if (lead >= 0xF0)
        return 3;
    if (lead >= 0xE0)
        return 2;
    return lead >= 0xC0 ? 1 : 0;
}

// Reads the rest of the key press that began with `first`, and not a byte
// more, so that whatever is typed after it stays for the next reader.
void read_rest_of_key(unsigned char first)
{
    unsigned char byte = first;
    if (first == escape) {
        if (!read_byte(byte, rest_of_key_ms))
            return; // a lone Escape
        if (byte == '[') {
            // Parameters and intermediates, up to a final byte from @ to ~.
            while (read_byte(byte, rest_of_key_ms) && (byte < 0x40 || byte > 0x7E)) { }
            return;
        }
        if (byte == 'O') {
            read_byte(byte, rest_of_key_ms);
            return;
        }
        if (byte == escape) {
            read_rest_of_key(byte); // Alt with a key that is itself a sequence
            return;
        }
        // Alt and a key: the key follows.
    }
    for (int rest = continuation_bytes(byte); rest > 0 && read_byte(byte, rest_of_key_ms); --rest) { }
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
    if (tcgetattr(console, &saved_settings) == 0) {
        for (int i = 0; i < signal_count; ++i)
            sigaction(handled_signals[i], nullptr, &saved_actions[i]);
        enter_raw_mode();
        unsigned char first = 0;
        if (read_byte(first, for_ever))
            read_rest_of_key(first);
        leave_raw_mode();
    }
    close(console);
}

#endif

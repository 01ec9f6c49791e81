// The wait for one key at the controlling terminal, unechoed and whole.

#include "key_bytes.h"
#include "platform.h"
#include "signals.h"
#include "terminal.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <poll.h>
#include <unistd.h>

namespace {

using std::chrono::steady_clock;

// The whole key must come within this time of its first byte. Terminals send
// a key's bytes together (at most 56 us apart at a tmux terminal), so this
// leaves room for a slow link, and a lone Escape still ends the wait at once.
constexpr std::chrono::nanoseconds key_time = std::chrono::milliseconds(100);

bool waiting = false;
bool raw_taken = false;
control_keys keys = control_keys::signal;
key_bytes key;
steady_clock::time_point key_deadline;

// Never more than the key's time, which is less than a second.
timespec time_left_for_key()
{
    const auto left = std::max(key_deadline - steady_clock::now(), steady_clock::duration::zero());
    return {0, static_cast<long>(std::chrono::nanoseconds(left).count())};
}

enum class next_byte { key_goes_on, key_ended, terminal_hung_up };

// Waits for the next byte of the key, under the wait's signal mask, and
// takes it. The key ends when it is whole, or when its time is up.
next_byte take_next_byte()
{
    pollfd ready{terminal_descriptor(), POLLIN, 0};
    const timespec left = time_left_for_key();
    const int events = ppoll(&ready, 1, key.size() > 0 ? &left : nullptr, &wait_mask());
    if (events < 0 && errno == EINTR)
        return next_byte::key_goes_on; // a stop or continue, met first
    if (events <= 0)
        return next_byte::key_ended;
    unsigned char byte = 0;
    const ssize_t got = read(terminal_descriptor(), &byte, 1);
    if (got == 1) {
        if (key.size() == 0)
            key_deadline = steady_clock::now() + key_time;
        return key.take(byte) ? next_byte::key_ended : next_byte::key_goes_on;
    }
    // Another reader may have taken the byte first. A terminal that has hung
    // up reads as ended, or fails, for ever.
    const bool hung_up = (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (got < 0 && (errno == EINTR || errno == EAGAIN) && !hung_up)
        return next_byte::key_goes_on;
    return next_byte::terminal_hung_up;
}

enum class terminal_held { raw, refused, hung_up };

// Meets a noted stop or continue, and keeps the terminal raw: the one place
// where they are met. A stop leaves the terminal as it was found. Every
// continue takes it again, also after SIGSTOP, which cannot be caught: the
// shell or the user may have changed it meanwhile. The key begun has its
// whole time again.
terminal_held hold_terminal()
{
    for (;;) {
        const int job_signal = take_job_signal();
        if (job_signal == SIGTSTP) {
            restore_terminal();
            stop_as_caller_would();
        }
        if (job_signal != 0)
            raw_taken = false;
        if (raw_taken)
            return terminal_held::raw;
        // Met before the change: while the change stops a background job,
        // they would wait for the next SIGCONT.
        if (take_pending_signals())
            continue;
        const raw_mode entered = enter_raw_mode(wait_mask(), keys);
        // A terminal that hangs up in the midst of the change refuses it.
        if (entered == raw_mode::refused)
            return terminal_hung_up() ? terminal_held::hung_up : terminal_held::refused;
        raw_taken = entered == raw_mode::taken;
        key_deadline = steady_clock::now() + key_time;
    }
}

// A hang-up ends the program by SIGHUP, through its handler, unless the
// caller ignores or blocks it.
void finish(terminal_held held)
{
    waiting = false;
    if (held == terminal_held::hung_up)
        raise(SIGHUP);
    restore_terminal();
    give_back_signals();
    close_terminal();
}

} // namespace

// Standard input may be a file or a pipe: the keyboard is the controlling
// terminal, and without one there is nothing to wait for.
void take_keyboard()
{
    if (!open_terminal())
        return;
    take_over_signals(restore_terminal);
    waiting = true;
    // Ctrl+C still ends the program while the closing message may block.
    const terminal_held held = hold_terminal();
    if (held != terminal_held::raw)
        finish(held);
}

void wait_for_key()
{
    if (!waiting)
        return;
    keys = control_keys::are_keys;
    raw_taken = false;
    terminal_held held = hold_terminal();
    while (held == terminal_held::raw) {
        const next_byte next = take_next_byte();
        if (next == next_byte::key_ended)
            break;
        held = next == next_byte::terminal_hung_up ? terminal_held::hung_up : hold_terminal();
    }
    finish(held);
}

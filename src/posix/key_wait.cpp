// The wait for one key at the controlling terminal, unechoed and whole.

#include "key_bytes.h"
#include "platform.h"
#include "signals.h"
#include "terminal.h"

#include <cerrno>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {

// The whole key must come within this time of its first byte. Terminals send
// a key's bytes together (at most 56 us apart at a tmux terminal), so this
// leaves room for a slow link, and a lone Escape still ends the wait at once.
constexpr std::int64_t key_time_ns = 100'000'000;

bool taken = false;
taken_for use = taken_for::key;
key_bytes key;
std::int64_t key_deadline_ns = 0;

// Read from the C library: std::chrono's clock would load the C++ library
// into a program linked dynamically, at some 15 times the cost of a run.
std::int64_t monotonic_ns()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return std::int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

enum class wait_state { waiting, key_taken, not_taken, hung_up };

// Waits for the next byte of the key, under the wait's signal mask, and
// takes it. The key ends when it is whole, or when its time is up.
wait_state take_next_byte()
{
    pollfd ready{terminal_descriptor(), POLLIN, 0};
    // Never more than the key's time, which is less than a second.
    const std::int64_t left_ns = key_deadline_ns - monotonic_ns();
    const timespec left{0, left_ns > 0 ? static_cast<long>(left_ns) : 0};
    const int events = ppoll(&ready, 1, key.size() > 0 ? &left : nullptr, &wait_mask());
    if (events < 0 && errno == EINTR)
        return wait_state::waiting; // a stop or continue, met first
    if (events <= 0)
        return wait_state::key_taken;
    unsigned char byte = 0;
    const ssize_t got = read(terminal_descriptor(), &byte, 1);
    if (got == 1) {
        if (key.size() == 0)
            key_deadline_ns = monotonic_ns() + key_time_ns;
        return key.take(byte) ? wait_state::key_taken : wait_state::waiting;
    }
    // Another reader may have taken the byte first.
    const bool nothing_yet = got < 0 && (errno == EINTR || errno == EAGAIN);
    return nothing_yet && !terminal_hung_up() ? wait_state::waiting : wait_state::hung_up;
}

// Meets a noted stop or continue, and keeps the terminal taken: the one place
// where they are met. A stop leaves the terminal as it was found. Every
// continue takes it again, also after SIGSTOP, which cannot be caught: the
// shell or the user may have changed it meanwhile. The key begun has its
// whole time again.
wait_state hold_terminal()
{
    for (;;) {
        // Held back while the program wrote, and met before any change: while
        // the change stops a background job, they would wait for the next SIGCONT.
        take_pending_signals();
        const int job_signal = take_job_signal();
        if (job_signal == SIGTSTP)
            stop_as_caller_would();
        taken = taken && job_signal == 0;
        if (taken)
            return wait_state::waiting;
        const take_outcome outcome = take_terminal(wait_mask(), use);
        // A terminal that hangs up in the midst of the change refuses it.
        if (outcome == take_outcome::refused)
            return terminal_hung_up() ? wait_state::hung_up : wait_state::not_taken;
        taken = outcome == take_outcome::taken;
        key_deadline_ns = monotonic_ns() + key_time_ns;
    }
}

// A hang-up ends the program by SIGHUP, through its handler, unless the
// caller ignores or blocks it.
void finish(wait_state ended)
{
    if (ended == wait_state::hung_up)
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
    // Ctrl+C still ends a program whose closing message cannot be written
    // yet. Else the key's settings come at once, so that a Ctrl+C typed as
    // the message shows is the key.
    pollfd output{STDOUT_FILENO, POLLOUT, 0};
    if (poll(&output, 1, 0) != 1 || (output.revents & POLLOUT) == 0)
        use = taken_for::closing_message;
    const wait_state state = hold_terminal();
    if (state != wait_state::waiting)
        finish(state);
}

void wait_for_key()
{
    if (terminal_descriptor() < 0) // no terminal, or the wait has ended
        return;
    // Taken for the closing message, the terminal is taken again for the key.
    taken = taken && use == taken_for::key;
    use = taken_for::key;
    wait_state state = hold_terminal();
    while (state == wait_state::waiting) {
        state = take_next_byte();
        if (state == wait_state::waiting)
            state = hold_terminal();
    }
    finish(state);
}

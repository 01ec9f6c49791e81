// The wait for one key at the controlling terminal, unechoed and whole.

#include "deadline.h"
#include "key_bytes.h"
#include "platform.h"
#include "signals.h"
#include "terminal.h"

#include <cerrno>
#include <ctime>
#include <optional>
#include <poll.h>
#include <unistd.h>

namespace {

// The whole key must come within this time of its first byte. Terminals send
// the bytes of one key together (measured at a tmux terminal: at most 56 us
// apart), so this leaves room for a slow link, while a lone Escape still ends
// the wait before a person notices.
constexpr long key_deadline_ns = 100'000'000;

timespec monotonic_now()
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return now;
}

// The key as far as it has come, and the time by which the rest must come.
class key_so_far {
public:
    bool started() const { return bytes.size() > 0; }

    // Takes the next byte; true once the key is whole.
    bool take(unsigned char byte)
    {
        if (!started())
            give_full_time();
        return bytes.take(byte);
    }

    // The rest of the key has the whole time again from now.
    void give_full_time() { deadline = later_by(monotonic_now(), key_deadline_ns); }

    timespec time_left() const { return time_until(deadline, monotonic_now()); }

private:
    key_bytes bytes;
    timespec deadline{};
};

enum class wait_ended { by_key, without_raw_mode, by_hang_up, by_signal };

struct wait_end {
    // cppcheck-suppress unusedStructMember ; read through std::optional's ->, which cppcheck does not follow
    wait_ended how;
    int signal_number = 0; // for by_signal
};

enum class next_byte { key_goes_on, key_ended, terminal_hung_up };

// Waits for the next byte of the key, under the wait's signal mask, and
// takes it. The key ends when it is whole, or when its time is up: a lone
// Escape, or a key cut short.
next_byte take_next_byte(key_so_far& key)
{
    pollfd ready{terminal_descriptor(), POLLIN, 0};
    const timespec left = key.time_left();
    const int events = ppoll(&ready, 1, key.started() ? &left : nullptr, &wait_mask());
    if (events < 0 && errno == EINTR)
        return next_byte::key_goes_on; // the signal is looked at first
    if (events <= 0)
        return next_byte::key_ended;
    unsigned char byte = 0;
    const ssize_t got = read(terminal_descriptor(), &byte, 1);
    if (got == 1)
        return key.take(byte) ? next_byte::key_ended : next_byte::key_goes_on;
    // Another reader took the byte first; a terminal that has hung up reads
    // as ended, or fails, for ever.
    const bool hung_up = (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
    if (got < 0 && (errno == EINTR || errno == EAGAIN) && !hung_up)
        return next_byte::key_goes_on;
    return next_byte::terminal_hung_up;
}

// The one wait of a run, from taking the terminal to giving it back.
class key_wait {
public:
    // Takes the terminal raw, first stopped until the program is the
    // foreground job if it is not. Without a terminal, or when that ends
    // the wait already, there is no key to read.
    void begin()
    {
        if (!open_terminal())
            return;
        take_over_signals(restore_terminal);
        end = hold_terminal();
        if (end) {
            finish();
            return;
        }
        waiting = true;
        // The closing message is written next, with the terminal raw: a
        // write that blocks (a pipe nobody reads, a terminal whose output is
        // stopped) must not keep the signals that would end the program from
        // it. Noted, they interrupt it. A stop or continue would cut the
        // message as well: they wait.
        sigprocmask(SIG_SETMASK, &write_mask(), &program_mask);
    }

    void read_key()
    {
        if (!waiting)
            return;
        sigprocmask(SIG_SETMASK, &program_mask, nullptr);
        // What came while the message was written: a stop held back acts
        // now, once the message is out.
        take_pending_signals();
        end = hold_terminal();
        while (!end) {
            const next_byte next = take_next_byte(key);
            if (next == next_byte::key_ended)
                end = wait_end{wait_ended::by_key};
            else if (next == next_byte::terminal_hung_up)
                end = wait_end{wait_ended::by_hang_up};
            else
                end = hold_terminal();
        }
        finish();
    }

private:
    // Looks at the signals noted, and keeps the terminal raw unless they
    // end the wait: the one place where stop and continue are met. A stop
    // leaves the terminal as it was found; every continue, also after
    // SIGSTOP, which cannot be caught, takes it again, since the shell or
    // the user may have changed it, and gives the key its whole time again.
    std::optional<wait_end> hold_terminal()
    {
        for (;;) {
            const noted_signals noted = take_noted_signals();
            if (noted.ending != 0) // it outweighs a stop noted with it
                return wait_end{wait_ended::by_signal, noted.ending};
            if (noted.job == job_signal::stop) {
                restore_terminal();
                stop_as_caller_would();
            }
            if (noted.job != job_signal::none)
                raw = false;
            if (raw)
                return std::nullopt;
            // Signals that came while stopped are looked at before the
            // change: taken while it stops the program in the background,
            // they would wait for the next SIGCONT.
            if (take_pending_signals())
                continue;
            const raw_mode entered = enter_raw_mode(wait_mask());
            // A terminal that hangs up in the midst of the change refuses it.
            if (entered == raw_mode::refused)
                return wait_end{terminal_hung_up() ? wait_ended::by_hang_up : wait_ended::without_raw_mode};
            raw = entered == raw_mode::taken;
            if (raw)
                key.give_full_time();
        }
    }

    // With the caller's dispositions back, the signal, or the SIGHUP of a
    // terminal that hung up, does what it would have done: it ends the
    // program, unless the caller ignores it.
    void finish()
    {
        restore_terminal();
        give_back_signals();
        if (end->how == wait_ended::by_signal)
            raise(end->signal_number);
        if (end->how == wait_ended::by_hang_up)
            raise(SIGHUP);
        close_terminal();
    }

    key_so_far key;
    sigset_t program_mask{};
    bool waiting = false;
    bool raw = false;
    std::optional<wait_end> end;
};

key_wait the_wait;

} // namespace

// Standard input may be a file or a pipe: the keyboard is the controlling
// terminal, and without one there is nothing to wait for.
void take_keyboard() { the_wait.begin(); }

void wait_for_key() { the_wait.read_key(); }

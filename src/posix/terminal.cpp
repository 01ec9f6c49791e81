#include "terminal.h"

#include <atomic>
#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

int terminal = -1;
// The user's settings, to be put back.
termios found_settings;
// The settings the program set, as the terminal took them, once known: 0
// while a change is under way.
termios raw_settings_set;
volatile sig_atomic_t raw_settings_known = 0;
// 1 from just before the first change until a restore has put the settings
// back, so that a fault at any moment in between restores them; putting back
// settings that never changed harms nothing.
volatile sig_atomic_t settings_may_differ = 0;

bool is_foreground_job() { return tcgetpgrp(terminal) == getpgrp(); }

// Whether another job has the terminal, whose settings are then that job's.
// A terminal that is no longer the program's controlling terminal (its
// session leader gone) has no foreground job: nobody else's to protect.
bool another_job_has_terminal()
{
    const int error = errno; // kept for a signal handler's caller
    const pid_t foreground = tcgetpgrp(terminal);
    errno = error;
    return foreground >= 0 && foreground != getpgrp();
}

// Whether SIGTTOU would stop a change from the background. A caller that
// ignores or blocks it would let the change through under the foreground
// job's feet.
bool sigttou_stops_program(const sigset_t& wait_mask)
{
    struct sigaction sigttou { };
    sigaction(SIGTTOU, nullptr, &sigttou);
    return sigttou.sa_handler != SIG_IGN && sigismember(&wait_mask, SIGTTOU) == 0;
}

// Of the flags `now`, those the program changed from `found` to `set` and
// still finds as it set them are given back their value as found.
tcflag_t put_back_flags(tcflag_t found, tcflag_t set, tcflag_t now)
{
    const tcflag_t still_the_programs = (found ^ set) & ~(now ^ set);
    return (now & ~still_the_programs) | (found & still_the_programs);
}

// The settings to put back while the terminal holds `now`, once the program
// has set its own. After a stop it could not see (SIGSTOP), which left its
// settings on the terminal, the user or the shell may have changed them:
// every such change stays, and each field the program changed and still
// finds as it set it is put back as found. A change to the very value the
// program set (stty -ixon while raw) cannot be told from the program's own,
// so it is put back too.
termios settings_to_put_back(const termios& now)
{
    termios put_back = now;
    put_back.c_iflag = put_back_flags(found_settings.c_iflag, raw_settings_set.c_iflag, now.c_iflag);
    put_back.c_oflag = put_back_flags(found_settings.c_oflag, raw_settings_set.c_oflag, now.c_oflag);
    put_back.c_cflag = put_back_flags(found_settings.c_cflag, raw_settings_set.c_cflag, now.c_cflag);
    put_back.c_lflag = put_back_flags(found_settings.c_lflag, raw_settings_set.c_lflag, now.c_lflag);
    for (std::size_t i = 0; i < NCCS; ++i) {
        if (found_settings.c_cc[i] != raw_settings_set.c_cc[i] && now.c_cc[i] == raw_settings_set.c_cc[i])
            put_back.c_cc[i] = found_settings.c_cc[i];
    }
    return put_back;
}

// Replaces the settings to put back with every signal held back, so that a
// fault's restore never meets half of them.
void keep_to_put_back(const termios& settings)
{
    sigset_t all;
    sigset_t program_mask;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &program_mask);
    found_settings = settings;
    sigprocmask(SIG_SETMASK, &program_mask, nullptr);
}

// Whatever the user set, Enter is not dropped (igncr) and a key's bytes come
// as the terminal sent them (istrip, parmrk); the mapping of CR and NL stays
// the user's, so that what is typed after the key reaches the shell as it
// would.
constexpr tcflag_t raw_local_off = ICANON | ECHO | ISIG | IEXTEN;
constexpr tcflag_t raw_input_off = IGNCR | ISTRIP | IXON | PARMRK;

termios raw_settings()
{
    termios raw = found_settings;
    raw.c_lflag &= ~raw_local_off;
    raw.c_iflag &= ~raw_input_off;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

// tcsetattr succeeds when any one of the changes took.
bool is_raw(const termios& settings)
{
    return (settings.c_lflag & raw_local_off) == 0 && (settings.c_iflag & raw_input_off) == 0
        && settings.c_cc[VMIN] == 1 && settings.c_cc[VTIME] == 0;
}

// Sets `settings` with only the signals of `wait_mask` blocked, so that a
// stop from the background can be continued and interrupts the change.
int set_under(const sigset_t& wait_mask, const termios& settings)
{
    sigset_t program_mask;
    sigprocmask(SIG_SETMASK, &wait_mask, &program_mask);
    const int result = tcsetattr(terminal, TCSANOW, &settings);
    const int error = errno;
    sigprocmask(SIG_SETMASK, &program_mask, nullptr);
    errno = error;
    return result;
}

} // namespace

bool open_terminal()
{
    terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    // A standard descriptor the caller closed (even_echo >&-) is the lowest
    // free one: it stays closed, so that what is written to it fails
    // instead of going to the terminal.
    if (terminal >= 0 && terminal <= STDERR_FILENO) {
        const int standard = terminal;
        terminal = fcntl(standard, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
        close(standard);
    }
    termios now{};
    if (terminal >= 0 && tcgetattr(terminal, &now) == 0)
        return true;
    close_terminal();
    return false;
}

void close_terminal()
{
    if (terminal >= 0)
        close(terminal);
    terminal = -1;
}

int terminal_descriptor() { return terminal; }

raw_mode enter_raw_mode(const sigset_t& wait_mask)
{
    termios now{};
    if (tcgetattr(terminal, &now) != 0)
        return raw_mode::refused;
    if (!is_foreground_job()) {
        if (!sigttou_stops_program(wait_mask))
            return raw_mode::refused;
        // What a background job sees is another job's terminal, a shell's
        // line editor's maybe: it is neither kept nor changed. Setting it
        // as it is stops the program until it is the foreground job; if it
        // became that meanwhile, it looks again all the same.
        // A change that goes through from the background, with no stop, is
        // the program's only if it became the foreground job meanwhile: a
        // terminal that is no longer its controlling one takes it too, and
        // looking again would spin.
        if (set_under(wait_mask, now) == 0)
            return is_foreground_job() ? raw_mode::interrupted : raw_mode::refused;
        return errno == EINTR ? raw_mode::interrupted : raw_mode::refused;
    }
    // The user's settings: as found, or as the shell or the user left them
    // while the program was stopped.
    keep_to_put_back(settings_may_differ && raw_settings_known ? settings_to_put_back(now) : now);
    const termios raw = raw_settings();
    // The settings to put back are whole before a fault may put them back.
    std::atomic_signal_fence(std::memory_order_seq_cst);
    raw_settings_known = 0;
    settings_may_differ = 1;
    if (set_under(wait_mask, raw) != 0)
        return errno == EINTR ? raw_mode::interrupted : raw_mode::refused;
    termios taken{};
    if (tcgetattr(terminal, &taken) != 0 || !is_raw(taken))
        return raw_mode::refused;
    raw_settings_set = taken;
    std::atomic_signal_fence(std::memory_order_seq_cst);
    raw_settings_known = 1;
    return raw_mode::taken;
}

bool terminal_hung_up()
{
    pollfd ready{terminal, POLLIN, 0};
    return poll(&ready, 1, 0) > 0 && (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void restore_terminal()
{
    if (!settings_may_differ || another_job_has_terminal())
        return;
    // What the user or the shell changed while the program was stopped stays.
    termios put_back = found_settings;
    termios now{};
    if (raw_settings_known && tcgetattr(terminal, &now) == 0)
        put_back = settings_to_put_back(now);
    if (tcsetattr(terminal, TCSANOW, &put_back) == 0)
        settings_may_differ = 0;
}

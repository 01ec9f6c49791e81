#include "terminal.h"

#include <cerrno>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// What the key wait turns off. Whatever the user set, Enter is not dropped
// (igncr) and a key's bytes come as the terminal sent them (istrip, parmrk).
// The mapping of CR and NL stays the user's, so that what is typed after the
// key reaches the shell as it would.
constexpr tcflag_t raw_local_off = ICANON | ECHO | IEXTEN;
constexpr tcflag_t raw_input_off = IGNCR | ISTRIP | IXON | PARMRK;

int terminal = -1;
// The settings as the user left them, whole before a handler may read them.
termios found_settings;
// Set just before the first change, and cleared once the settings are back.
volatile sig_atomic_t settings_may_differ = 0;

bool is_foreground_job() { return tcgetpgrp(terminal) == getpgrp(); }

// A terminal that is no longer the controlling one has no foreground job,
// and nobody else's settings to protect.
bool another_job_has_terminal()
{
    const pid_t foreground = tcgetpgrp(terminal);
    return foreground >= 0 && foreground != getpgrp();
}

// A caller that ignores or blocks SIGTTOU would let a change from the
// background go through under the foreground job's feet.
bool sigttou_stops_program(const sigset_t& wait_mask)
{
    struct sigaction sigttou { };
    sigaction(SIGTTOU, nullptr, &sigttou);
    return sigttou.sa_handler != SIG_IGN && sigismember(&wait_mask, SIGTTOU) == 0;
}

// The settings `now` with what the wait turned off turned on again, and its
// VMIN and VTIME, where still as it set them, as found. Whatever else the
// user changed while the program was stopped stays.
termios settings_to_put_back(const termios& now)
{
    termios put_back = now;
    put_back.c_lflag |= found_settings.c_lflag & (raw_local_off | ISIG);
    put_back.c_iflag |= found_settings.c_iflag & raw_input_off;
    if (now.c_cc[VMIN] == 1)
        put_back.c_cc[VMIN] = found_settings.c_cc[VMIN];
    if (now.c_cc[VTIME] == 0)
        put_back.c_cc[VTIME] = found_settings.c_cc[VTIME];
    return put_back;
}

// Written with every signal held back, so that a handler never reads half.
void keep_to_put_back(const termios& settings)
{
    sigset_t all;
    sigset_t program_mask;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &program_mask);
    found_settings = settings;
    sigprocmask(SIG_SETMASK, &program_mask, nullptr);
}

tcflag_t local_off(control_keys keys) { return raw_local_off | (keys == control_keys::are_keys ? ISIG : 0); }

termios raw_settings(control_keys keys)
{
    termios raw = found_settings;
    raw.c_lflag &= ~local_off(keys);
    raw.c_iflag &= ~raw_input_off;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

// tcsetattr succeeds when any one of the changes took, so the result is read back.
bool is_raw(control_keys keys)
{
    termios taken{};
    return tcgetattr(terminal, &taken) == 0 && (taken.c_lflag & local_off(keys)) == 0
        && (taken.c_iflag & raw_input_off) == 0 && taken.c_cc[VMIN] == 1 && taken.c_cc[VTIME] == 0;
}

// Only the signals of `wait_mask` are blocked, so that a stop from the
// background can be continued and interrupts the change.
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

raw_mode interrupted_or_refused() { return errno == EINTR ? raw_mode::interrupted : raw_mode::refused; }

} // namespace

bool open_terminal()
{
    terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    // A standard descriptor the caller closed (even_echo >&-) stays closed,
    // so that a write to it fails instead of showing on the terminal.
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

raw_mode enter_raw_mode(const sigset_t& wait_mask, control_keys keys)
{
    termios now{};
    if (tcgetattr(terminal, &now) != 0)
        return raw_mode::refused;
    if (!is_foreground_job()) {
        if (!sigttou_stops_program(wait_mask))
            return raw_mode::refused;
        // The settings seen are another job's: setting them as they are
        // only stops the program until it is the foreground job. A change
        // that goes through is the program's only if it became the
        // foreground job meanwhile; a terminal that is no longer its
        // controlling one takes it too, and looking again would spin.
        if (set_under(wait_mask, now) == 0)
            return is_foreground_job() ? raw_mode::interrupted : raw_mode::refused;
        return interrupted_or_refused();
    }
    keep_to_put_back(settings_may_differ ? settings_to_put_back(now) : now);
    settings_may_differ = 1;
    if (set_under(wait_mask, raw_settings(keys)) != 0)
        return interrupted_or_refused();
    return is_raw(keys) ? raw_mode::taken : raw_mode::refused;
}

bool terminal_hung_up()
{
    pollfd ready{terminal, POLLIN, 0};
    return poll(&ready, 1, 0) > 0 && (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
}

void restore_terminal()
{
    termios now{};
    if (!settings_may_differ || another_job_has_terminal() || tcgetattr(terminal, &now) != 0)
        return;
    const termios put_back = settings_to_put_back(now);
    if (tcsetattr(terminal, TCSANOW, &put_back) == 0)
        settings_may_differ = 0;
}

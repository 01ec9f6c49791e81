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
constexpr tcflag_t raw_local_off = ECHO | ICANON | ISIG | IEXTEN;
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
    put_back.c_lflag |= found_settings.c_lflag & raw_local_off;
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

termios settings_for(taken_for use)
{
    termios raw = found_settings;
    raw.c_lflag &= ~(use == taken_for::key ? raw_local_off : raw_local_off & ~ISIG);
    raw.c_iflag &= ~raw_input_off;
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    return raw;
}

// tcsetattr succeeds when any one of the changes took, so they are read back.
bool took(const termios& wanted)
{
    termios taken{};
    return tcgetattr(terminal, &taken) == 0 && taken.c_lflag == wanted.c_lflag
        && taken.c_iflag == wanted.c_iflag && taken.c_cc[VMIN] == wanted.c_cc[VMIN]
        && taken.c_cc[VTIME] == wanted.c_cc[VTIME];
}

// Only the signals of `wait_mask` are blocked, so that a stop from the
// background can be continued and interrupts the change.
take_outcome set_under(const sigset_t& wait_mask, const termios& settings)
{
    sigset_t program_mask;
    sigprocmask(SIG_SETMASK, &wait_mask, &program_mask);
    const int result = tcsetattr(terminal, TCSANOW, &settings);
    const take_outcome how = result == 0 ? take_outcome::taken
        : errno == EINTR                 ? take_outcome::interrupted
                                         : take_outcome::refused;
    sigprocmask(SIG_SETMASK, &program_mask, nullptr);
    return how;
}

} // namespace

bool open_terminal()
{
    // Moved above the standard descriptors: one the caller closed
    // (even_echo >&-) stays closed, so that a write to it fails instead of
    // showing on the terminal.
    const int opened = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    terminal = opened < 0 ? -1 : fcntl(opened, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(opened);
    if (terminal >= 0 && isatty(terminal) != 0)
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

take_outcome take_terminal(const sigset_t& wait_mask, taken_for use)
{
    termios now{};
    if (tcgetattr(terminal, &now) != 0)
        return take_outcome::refused;
    if (!is_foreground_job()) {
        if (!sigttou_stops_program(wait_mask))
            return take_outcome::refused;
        // The settings seen are another job's: setting them as they are
        // only stops the program until it is the foreground job. A change
        // that goes through is the program's only if it became the
        // foreground job meanwhile; a terminal that is no longer its
        // controlling one takes it too, and looking again would spin.
        const take_outcome how = set_under(wait_mask, now);
        if (how == take_outcome::taken)
            return is_foreground_job() ? take_outcome::interrupted : take_outcome::refused;
        return how;
    }
    keep_to_put_back(settings_may_differ ? settings_to_put_back(now) : now);
    settings_may_differ = 1;
    const termios wanted = settings_for(use);
    const take_outcome how = set_under(wait_mask, wanted);
    return how == take_outcome::taken && !took(wanted) ? take_outcome::refused : how;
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

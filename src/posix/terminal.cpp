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

termios settings_for(taken_for use)
{
    termios raw = found_settings;
    raw.c_lflag &= ~(use == taken_for::key ? raw_local_off : raw_local_off & ~tcflag_t{ISIG});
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

} // namespace

bool open_terminal()
{
    // Moved above the standard descriptors: one the caller closed
    // (even_echo >&-) stays closed, so that a write to it fails instead of
    // showing on the terminal.
    const int opened = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    terminal = opened < 0 ? -1 : fcntl(opened, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
    close(opened);
    if (terminal < 0 || isatty(terminal) == 0)
        close_terminal();
    return terminal >= 0;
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
    // Read before the job is looked at, so that a change the foreground job
    // makes in between is never undone.
    termios now{};
    const bool read = tcgetattr(terminal, &now) == 0;
    const bool in_background = !is_foreground_job();
    if (!read || (in_background && !sigttou_stops_program(wait_mask)))
        return take_outcome::refused;
    // The settings to put back are written with every signal held back, so
    // that a handler never reads half of them. The change is made with only
    // those of `wait_mask` held back, so that a stop from the background can
    // be continued and interrupts it.
    sigset_t all;
    sigset_t program_mask;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &program_mask);
    if (!in_background) {
        found_settings = settings_may_differ ? settings_to_put_back(now) : now;
        settings_may_differ = 1;
    }
    // A background job sees another job's settings, and sets them as they
    // are: that only stops it until it is the foreground job.
    const termios wanted = in_background ? now : settings_for(use);
    sigprocmask(SIG_SETMASK, &wait_mask, nullptr);
    const int result = tcsetattr(terminal, TCSANOW, &wanted);
    const bool interrupted = result != 0 && errno == EINTR;
    sigprocmask(SIG_SETMASK, &program_mask, nullptr);
    if (interrupted)
        return take_outcome::interrupted;
    // A change from the background that goes through is the program's only
    // if it became the foreground job meanwhile. A terminal that is no longer
    // its controlling one takes it too, and looking again would spin.
    if (in_background)
        return result == 0 && is_foreground_job() ? take_outcome::interrupted : take_outcome::refused;
    return result == 0 && took(wanted) ? take_outcome::taken : take_outcome::refused;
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

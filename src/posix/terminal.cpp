#include "terminal.h"

#include <cerrno>
#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

namespace {

int terminal = -1;
termios found_settings;
// 1 from just before the first change until a restore has put the settings
// back, so that a fault at any moment in between restores them; putting back
// settings that never changed harms nothing.
volatile sig_atomic_t settings_may_differ = 0;

bool is_foreground_job() { return tcgetpgrp(terminal) == getpgrp(); }

// Whether SIGTTOU would stop a change from the background. A caller that
// ignores or blocks it would let the change through under the foreground
// job's feet.
bool sigttou_stops_program(const sigset_t& wait_mask)
{
    struct sigaction sigttou { };
    sigaction(SIGTTOU, nullptr, &sigttou);
    return sigttou.sa_handler != SIG_IGN && sigismember(&wait_mask, SIGTTOU) == 0;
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
bool raw_mode_took()
{
    termios now{};
    return tcgetattr(terminal, &now) == 0 && (now.c_lflag & raw_local_off) == 0
        && (now.c_iflag & raw_input_off) == 0 && now.c_cc[VMIN] == 1 && now.c_cc[VTIME] == 0;
}

} // namespace

bool open_terminal()
{
    terminal = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (terminal >= 0 && tcgetattr(terminal, &found_settings) == 0)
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
    // Once put back, the settings are the user's again: changed while the
    // program was stopped, they are the ones to put back next.
    if (!settings_may_differ && tcgetattr(terminal, &found_settings) != 0)
        return raw_mode::refused;
    if (!is_foreground_job() && !sigttou_stops_program(wait_mask))
        return raw_mode::refused;
    const termios raw = raw_settings();
    sigset_t program_mask;
    settings_may_differ = 1;
    sigprocmask(SIG_SETMASK, &wait_mask, &program_mask);
    const int result = tcsetattr(terminal, TCSANOW, &raw);
    const int error = errno;
    sigprocmask(SIG_SETMASK, &program_mask, nullptr);
    if (result != 0)
        return error == EINTR ? raw_mode::interrupted : raw_mode::refused;
    return raw_mode_took() ? raw_mode::taken : raw_mode::refused;
}

void restore_terminal()
{
    if (settings_may_differ && is_foreground_job() && tcsetattr(terminal, TCSANOW, &found_settings) == 0)
        settings_may_differ = 0;
}

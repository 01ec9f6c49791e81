#include "console_key.h"

#ifdef _WIN32

#include <conio.h>

// Windows raises no signal for a closed pipe.
void ignore_broken_pipe() { }

void widen_input_pipe() { }

void wait_for_key() { _getch(); }

#else

#include "key_bytes.h"

#include <cerrno>
#include <csignal>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

namespace {

// The whole key must come within this time of its first byte. Terminals send
// the bytes of one key together (measured at a tmux terminal: at most 56 us
// apart), so this leaves room for a slow link, while a lone Escape still ends
// the wait before a person notices.
constexpr long key_deadline_ns = 100'000'000;

int console = -1;
termios saved_settings;
// Set once the terminal has taken raw mode, so that only what was changed is
// put back; also read by the fault handler.
volatile sig_atomic_t raw_mode_taken = 0;

// The signals the wait takes over, with the caller's own dispositions, which
// are put back before the program ends or stops by one of them. A signal the
// caller ignores is left alone, so it stays ignored.
struct sigaction callers_actions[NSIG];
bool taken_over[NSIG];
// Flags set by the handler; read by the wait while these signals are blocked.
volatile sig_atomic_t arrived[NSIG];
sigset_t noted_signals;
// The mask the program had; the wait takes noted signals only under it: in
// ppoll, and while a change of settings may stop the program.
sigset_t caller_mask;

// A fault in the program itself cannot wait for the wait to look at a flag,
// nor can abort(), which raises SIGABRT again once its handler returns: their
// handler puts the terminal back at once and lets the signal end the program.
constexpr int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT};

bool is_fault(int signal_number)
{
    for (const int fault : faults) {
        if (signal_number == fault)
            return true;
    }
    return false;
}

// Signals whose default action ends a program, and SIGTSTP and SIGCONT, with
// which the wait leaves the terminal when stopped and takes it again when
// continued. SIGTTOU keeps its default: a background job that wants the
// terminal is stopped until the shell brings it to the foreground.
bool is_taken_over(int signal_number)
{
    switch (signal_number) {
    case SIGKILL:
    case SIGSTOP:
    case SIGTTIN:
    case SIGTTOU:
    case SIGCHLD:
    case SIGURG:
    case SIGWINCH:
        return false;
    default:
        return true;
    }
}

extern "C" void note_signal(int signal_number) { arrived[signal_number] = 1; }

extern "C" void ignore_signal(int) { }

void put_back_terminal()
{
    if (tcgetpgrp(console) == getpgrp())
        tcsetattr(console, TCSANOW, &saved_settings);
}

extern "C" void on_fault(int signal_number)
{
    if (raw_mode_taken)
        put_back_terminal();
    sigaction(signal_number, &callers_actions[signal_number], nullptr);
    raise(signal_number); // a fault sent by kill would not come again on return
}

// No SA_RESTART: a signal must end a call that could wait for ever, such as
// the change of settings that stops a background job.
void install_handler(int signal_number)
{
    struct sigaction action { };
    if (is_fault(signal_number)) {
        action.sa_handler = on_fault;
        action.sa_flags = SA_NODEFER;
    } else {
        action.sa_handler = note_signal;
        sigfillset(&action.sa_mask);
    }
    sigaction(signal_number, &action, nullptr);
}

// Installs the handlers, with the signals they note blocked from here on.
void take_over_signals()
{
    sigemptyset(&noted_signals);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        taken_over[signal_number] = is_taken_over(signal_number)
            && sigaction(signal_number, nullptr, &callers_actions[signal_number]) == 0
            && callers_actions[signal_number].sa_handler != SIG_IGN;
        if (taken_over[signal_number] && !is_fault(signal_number))
            sigaddset(&noted_signals, signal_number);
    }
    sigprocmask(SIG_BLOCK, &noted_signals, &caller_mask);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (taken_over[signal_number])
            install_handler(signal_number);
    }
}

void give_back_signals()
{
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (taken_over[signal_number])
            sigaction(signal_number, &callers_actions[signal_number], nullptr);
    }
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
}

// Ends the program by `signal_number` as the caller's disposition says, or
// stops it; returns if the caller ignores it or once the program is continued.
void raise_as_caller(int signal_number)
{
    sigaction(signal_number, &callers_actions[signal_number], nullptr);
    sigset_t this_one;
    sigemptyset(&this_one);
    sigaddset(&this_one, signal_number);
    sigprocmask(SIG_UNBLOCK, &this_one, nullptr);
    raise(signal_number);
    sigprocmask(SIG_BLOCK, &this_one, nullptr);
}

enum class raw_mode { taken, interrupted, refused };

// Keys are read byte by byte as typed: no echo, no line editing, and Ctrl+C,
// Ctrl+Z, Ctrl+\ and Ctrl+S arrive as keys instead of acting on the program.
// Whatever the user set, Enter is not dropped (igncr) and a key's bytes come
// as the terminal sent them (istrip, parmrk); the mapping of CR and NL stays
// the user's, so what is typed after the key reaches the shell as it would.
raw_mode enter_raw_mode()
{
    termios raw = saved_settings;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO | ISIG | IEXTEN);
    raw.c_iflag &= ~static_cast<tcflag_t>(IGNCR | ISTRIP | IXON | PARMRK);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    // A caller that ignores or blocks SIGTTOU lets the change through from
    // the background, under the foreground job's feet: the terminal is not
    // the program's to take then.
    struct sigaction stop_for_terminal { };
    sigaction(SIGTTOU, nullptr, &stop_for_terminal);
    if (tcgetpgrp(console) != getpgrp()
        && (stop_for_terminal.sa_handler == SIG_IGN || sigismember(&caller_mask, SIGTTOU) == 1))
        return raw_mode::refused;
    // From the background this stops the program (SIGTTOU) until it is
    // brought to the foreground; a signal meanwhile ends the call.
    sigprocmask(SIG_SETMASK, &caller_mask, nullptr);
    const int result = tcsetattr(console, TCSANOW, &raw);
    const int error = errno;
    sigprocmask(SIG_BLOCK, &noted_signals, nullptr);
    if (result != 0)
        return error == EINTR ? raw_mode::interrupted : raw_mode::refused;
    raw_mode_taken = 1;
    // tcsetattr succeeds when any one of the changes took.
    termios now{};
    const bool took = tcgetattr(console, &now) == 0 && (now.c_lflag & (ICANON | ECHO | ISIG | IEXTEN)) == 0
        && (now.c_iflag & raw.c_iflag) == now.c_iflag && now.c_cc[VMIN] == 1 && now.c_cc[VTIME] == 0;
    return took ? raw_mode::taken : raw_mode::refused;
}

// Puts back the settings the program changed. A program that is no longer the
// terminal's foreground job leaves the terminal to the job that is: caught,
// SIGTTOU makes the call fail there instead of stopping the program.
void leave_raw_mode()
{
    if (!raw_mode_taken)
        return;
    raw_mode_taken = 0;
    // The SIGTTOU of a change from the background goes to the whole process
    // group: asked only in the foreground, it stops no other process of the job.
    if (tcgetpgrp(console) != getpgrp())
        return;
    struct sigaction catch_it {
    }, before{};
    catch_it.sa_handler = ignore_signal;
    sigaction(SIGTTOU, &catch_it, &before);
    sigset_t this_one, mask;
    sigemptyset(&this_one);
    sigaddset(&this_one, SIGTTOU);
    sigprocmask(SIG_UNBLOCK, &this_one, &mask);
    tcsetattr(console, TCSANOW, &saved_settings);
    sigprocmask(SIG_SETMASK, &mask, nullptr);
    sigaction(SIGTTOU, &before, nullptr);
}

// The signal that ends the wait, if one of those noted does, and forgets
// those that do not. A stop, and continuing, also after SIGSTOP, which cannot
// be caught, ask for raw mode again: the shell may have reset the terminal.
int ending_signal(bool& raw_mode_needed)
{
    int ending = 0;
    bool stop = false;
    bool continued = false;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (!arrived[signal_number])
            continue;
        arrived[signal_number] = 0;
        if (signal_number == SIGTSTP)
            stop = true;
        else if (signal_number == SIGCONT)
            continued = true;
        else if (ending == 0)
            ending = signal_number;
    }
    raw_mode_needed = raw_mode_needed || stop || continued;
    if (ending != 0 || !stop)
        return ending; // a signal that ends the program outweighs a stop
    leave_raw_mode();
    // Stopping throws away a SIGCONT that came after the SIGTSTP, and would
    // then last until the next one.
    sigset_t pending;
    sigpending(&pending);
    if (!continued && sigismember(&pending, SIGCONT) != 1)
        raise_as_caller(SIGTSTP);
    install_handler(SIGTSTP);
    return 0;
}

timespec time_left(const timespec& deadline)
{
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    long ns = (deadline.tv_sec - now.tv_sec) * 1'000'000'000L + (deadline.tv_nsec - now.tv_nsec);
    if (ns < 0)
        ns = 0;
    return {ns / 1'000'000'000L, ns % 1'000'000'000L};
}

// Waits for one whole key press in raw mode. Returns the signal that ended
// the wait, SIGHUP when the terminal hung up, and 0 when a key ended it or
// the terminal would not take raw mode.
int read_one_key()
{
    key_bytes key;
    timespec key_deadline{};
    bool raw_mode_needed = true;
    for (;;) {
        if (const int signal_number = ending_signal(raw_mode_needed))
            return signal_number;
        if (raw_mode_needed) {
            // Signals that came while the program was stopped are taken here
            // first: once taken while raw mode is asked for from the
            // background, they would be looked at only after the next SIGCONT.
            const timespec none{};
            if (ppoll(nullptr, 0, &none, &caller_mask) < 0 && errno == EINTR)
                continue;
            const raw_mode entered = enter_raw_mode();
            if (entered == raw_mode::refused)
                return 0;
            raw_mode_needed = entered != raw_mode::taken;
            continue; // a signal taken during the change is looked at before the wait
        }
        pollfd ready{console, POLLIN, 0};
        timespec left{};
        if (key.size() > 0)
            left = time_left(key_deadline);
        const int events = ppoll(&ready, 1, key.size() > 0 ? &left : nullptr, &caller_mask);
        if (events < 0 && errno == EINTR)
            continue;
        if (events <= 0)
            return 0; // the key's time is up: a lone Escape, or a key cut short
        unsigned char byte = 0;
        const ssize_t got = read(console, &byte, 1);
        if (got == 1) {
            if (key.size() == 0) {
                clock_gettime(CLOCK_MONOTONIC, &key_deadline);
                key_deadline.tv_nsec += key_deadline_ns;
                if (key_deadline.tv_nsec >= 1'000'000'000L) {
                    key_deadline.tv_nsec -= 1'000'000'000L;
                    ++key_deadline.tv_sec;
                }
            }
            if (key.take(byte))
                return 0;
            continue;
        }
        // Another reader took the byte first; a terminal that has hung up
        // reads as ended, or fails, for ever.
        const bool hung_up = (ready.revents & (POLLHUP | POLLERR | POLLNVAL)) != 0;
        if (got < 0 && (errno == EINTR || errno == EAGAIN) && !hung_up)
            continue;
        return SIGHUP;
    }
}

} // namespace

void ignore_broken_pipe() { std::signal(SIGPIPE, SIG_IGN); }

void widen_input_pipe()
{
#ifdef F_SETPIPE_SZ
    // 1 MiB, the most a user may ask for by default, instead of 64 KiB: a
    // gigabyte-long line then went a tenth faster than cat instead of half
    // slower, the reader woken far less often. Standard input that is no
    // pipe, or a user over their pipe limit, refuses it and nothing changes.
    fcntl(STDIN_FILENO, F_SETPIPE_SZ, 1 << 20);
#endif
}

void wait_for_key()
{
    // Standard input may be a file or a pipe; the keyboard is the
    // controlling terminal, and without one there is nothing to wait for.
    // Non-blocking, so that a read finds out whether a byte is there.
    console = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC | O_NONBLOCK);
    if (console < 0)
        return;
    if (tcgetattr(console, &saved_settings) == 0) {
        take_over_signals();
        const int signal_number = read_one_key();
        leave_raw_mode();
        // The caller's dispositions are back: the signal does what it
        // would have done, ending the program unless the caller ignores it.
        give_back_signals();
        if (signal_number != 0)
            raise(signal_number);
    }
    close(console);
}

#endif

#include "signals.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <iterator>
#include <poll.h>
#include <unistd.h>

namespace {

struct sigaction callers_actions[NSIG];
bool taken_over[NSIG];
volatile sig_atomic_t noted[NSIG];
// SIGTSTP or SIGCONT, whichever came last: handlers run one at a time, so
// the later one writes last.
volatile sig_atomic_t last_job_signal = 0;
sigset_t noted_by_handler; // blocked but while the wait waits
sigset_t callers_mask;
sigset_t waits_under;
sigset_t writes_under;
void (*restore_before_fault)() = nullptr;

constexpr int faults[] = {SIGSEGV, SIGBUS, SIGFPE, SIGILL, SIGABRT, SIGTRAP, SIGSYS};

bool is_fault(int signal_number) { return std::ranges::find(faults, signal_number) != std::end(faults); }

// SIGTTOU and SIGTTIN keep their default: a background job that wants the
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

extern "C" void note_signal(int signal_number)
{
    if (signal_number == SIGTSTP || signal_number == SIGCONT)
        last_job_signal = signal_number;
    else
        noted[signal_number] = 1;
}

// abort() raises SIGABRT again once its handler returns, and a fault sent by
// kill would not come again: the handler raises it itself.
extern "C" void end_by_fault(int signal_number)
{
    restore_before_fault();
    sigaction(signal_number, &callers_actions[signal_number], nullptr);
    raise(signal_number);
}

// No SA_RESTART: a signal must end a call that could wait for ever, such as
// the change of settings that stops a background job.
void install_handler(int signal_number)
{
    struct sigaction action { };
    if (is_fault(signal_number)) {
        action.sa_handler = end_by_fault;
        action.sa_flags = SA_NODEFER;
    } else {
        action.sa_handler = note_signal;
        sigfillset(&action.sa_mask);
    }
    sigaction(signal_number, &action, nullptr);
}

void set_blocked(int signal_number, int how)
{
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, signal_number);
    sigprocmask(how, &one, nullptr);
}

} // namespace

void take_over_signals(void (*restore)())
{
    restore_before_fault = restore;
    sigemptyset(&noted_by_handler);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        taken_over[signal_number] = is_taken_over(signal_number)
            && sigaction(signal_number, nullptr, &callers_actions[signal_number]) == 0
            && (callers_actions[signal_number].sa_handler != SIG_IGN || signal_number == SIGCONT);
        if (taken_over[signal_number] && !is_fault(signal_number))
            sigaddset(&noted_by_handler, signal_number);
    }
    sigprocmask(SIG_BLOCK, &noted_by_handler, &callers_mask);
    waits_under = callers_mask;
    sigdelset(&waits_under, SIGCONT);
    writes_under = waits_under;
    sigaddset(&writes_under, SIGTSTP);
    sigaddset(&writes_under, SIGCONT);
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (taken_over[signal_number])
            install_handler(signal_number);
    }
}

const sigset_t& wait_mask() { return waits_under; }

const sigset_t& write_mask() { return writes_under; }

bool take_pending_signals()
{
    const timespec none{};
    return ppoll(nullptr, 0, &none, &waits_under) < 0 && errno == EINTR;
}

noted_signals take_noted_signals()
{
    noted_signals seen;
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (!noted[signal_number])
            continue;
        noted[signal_number] = 0;
        if (seen.ending == 0)
            seen.ending = signal_number;
    }
    if (last_job_signal != 0)
        seen.job = last_job_signal == SIGTSTP ? job_signal::stop : job_signal::continued;
    last_job_signal = 0;
    return seen;
}

bool ending_signal_noted()
{
    return std::ranges::any_of(noted, [](sig_atomic_t one) { return one != 0; });
}

void stop_as_caller_would()
{
    sigaction(SIGTSTP, &callers_actions[SIGTSTP], nullptr);
    set_blocked(SIGTSTP, SIG_UNBLOCK);
    // Stopping throws away a SIGCONT already pending: the program would stay
    // stopped until the next one. Looked at last, so that one can come only
    // in the moment before the stop.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGCONT) != 1)
        kill(getpid(), SIGTSTP);
    set_blocked(SIGTSTP, SIG_BLOCK);
    install_handler(SIGTSTP);
}

void give_back_signals()
{
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (taken_over[signal_number])
            sigaction(signal_number, &callers_actions[signal_number], nullptr);
    }
    sigprocmask(SIG_SETMASK, &callers_mask, nullptr);
}

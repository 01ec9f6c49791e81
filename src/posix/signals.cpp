#include "signals.h"

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <poll.h>
#include <unistd.h>

namespace {

struct sigaction callers_actions[NSIG];
sigset_t callers_mask;
sigset_t waits_under;
volatile sig_atomic_t last_job_signal = 0;
void (*restore_before_end_or_stop)() = nullptr;

// SIGTTOU and SIGTTIN keep their default: a background job that wants the
// terminal is stopped until the shell brings it to the foreground. The
// others left alone end no program.
constexpr int left_alone[] = {SIGKILL, SIGSTOP, SIGTTIN, SIGTTOU, SIGCHLD, SIGURG, SIGWINCH};

bool is_left_alone(int signal_number) { return std::ranges::count(left_alone, signal_number) > 0; }

extern "C" void note_job_signal(int signal_number) { last_job_signal = signal_number; }

// The raised signal waits, blocked, until the handler returns; then the
// caller's action, its default, ends the program.
extern "C" void end_by_signal(int signal_number)
{
    restore_before_end_or_stop();
    sigaction(signal_number, &callers_actions[signal_number], nullptr);
    raise(signal_number);
}

// No SA_RESTART: a stop or continue must end a call that could wait for
// ever, such as the change of settings that stops a background job. Every
// signal is held back meanwhile, so that no handler meets another halfway.
void install_handler(int signal_number)
{
    struct sigaction action { };
    const bool job_signal = signal_number == SIGTSTP || signal_number == SIGCONT;
    action.sa_handler = job_signal ? note_job_signal : end_by_signal;
    sigfillset(&action.sa_mask);
    sigaction(signal_number, &action, nullptr);
}

} // namespace

void take_over_signals(void (*restore)())
{
    restore_before_end_or_stop = restore;
    sigset_t job_signals;
    sigemptyset(&job_signals);
    sigaddset(&job_signals, SIGTSTP);
    sigaddset(&job_signals, SIGCONT);
    sigprocmask(SIG_BLOCK, &job_signals, &callers_mask);
    waits_under = callers_mask;
    sigdelset(&waits_under, SIGCONT);
    // SIGCONT is taken even where the caller ignores it: the system
    // continues the program all the same, and the wait must take the
    // terminal again.
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (is_left_alone(signal_number)
            || sigaction(signal_number, nullptr, &callers_actions[signal_number]) != 0)
            continue;
        if (callers_actions[signal_number].sa_handler != SIG_IGN || signal_number == SIGCONT)
            install_handler(signal_number);
    }
}

const sigset_t& wait_mask() { return waits_under; }

bool take_pending_signals()
{
    const timespec none{};
    return ppoll(nullptr, 0, &none, &waits_under) < 0 && errno == EINTR;
}

int take_job_signal()
{
    const int noted = last_job_signal;
    last_job_signal = 0;
    return noted;
}

void stop_as_caller_would()
{
    restore_before_end_or_stop();
    sigaction(SIGTSTP, &callers_actions[SIGTSTP], nullptr);
    // Stopping throws away a SIGCONT already pending, and the program would
    // stay stopped until the next one. Looked at last, so that one can come
    // only in the moment before the stop.
    sigset_t pending;
    sigpending(&pending);
    if (sigismember(&pending, SIGCONT) != 1) {
        kill(getpid(), SIGTSTP);
        take_pending_signals(); // stopped here, until continued
    }
    install_handler(SIGTSTP);
}

// A signal the caller ignores is given back ignored; one no action could be
// read for is given none.
void give_back_signals()
{
    for (int signal_number = 1; signal_number < NSIG; ++signal_number) {
        if (!is_left_alone(signal_number))
            sigaction(signal_number, &callers_actions[signal_number], nullptr);
    }
    sigprocmask(SIG_SETMASK, &callers_mask, nullptr);
}

// Preloaded into the program under test: what happens in the midst of the
// wait for the key at moments no test can time from outside. EVEN_ECHO_IN_WAIT
// says what:
//   segv, abort, ill    a fault of the program itself once the wait waits,
//                       where signals sent from outside are held back and
//                       only the fault's own handler can restore the terminal
//   keeps_echo          a terminal that takes every setting of the wait but
//                       one: echo stays on
//   continue_then_stop  SIGCONT, then SIGTSTP, both noted during the first
//                       change of settings
//   stop_and_end        SIGTSTP, then SIGTERM, both noted during the first
//                       change of settings
//   another_reader      another reader of the terminal, as a pager would be,
//                       takes the first byte typed before the wait reads it
//   foreground_changes  the foreground job sets erase ^H right after the
//                       program, a background job, has read the settings
//   foreground_meanwhile  the program's job is given the terminal right
//                       after it found itself in the background, before it
//                       changes the settings; fg's SIGCONT has not come yet
//   stop_in_continue    the first SIGCONT's handler is met by a SIGTSTP the
//                       moment it starts
//   continue_as_it_stops  SIGCONT comes as the program is about to stop
//   sigterm_before_closing_message  SIGTERM comes just before the closing
//                       message is written, with nothing left to cut the write
//   key_before_closing_message  the closing message is written only once a
//                       key has been typed at the terminal
//   write_cut_short     standard output takes 2 bytes of the first text, as a
//                       terminal with little room does, then refuses one write

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <dlfcn.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <termios.h>
#include <unistd.h>

namespace {

bool asked(const char* what)
{
    const char* how = std::getenv("EVEN_ECHO_IN_WAIT");
    return how != nullptr && std::strcmp(how, what) == 0;
}

} // namespace

extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask)
{
    // A wait on the terminal, not a look at pending signals.
    if (count > 0) {
        if (asked("abort"))
            std::abort();
        if (asked("ill"))
            __builtin_trap(); // an illegal instruction on x86, where this is preloaded
        if (asked("segv")) {
            // A write through a null pointer on purpose: the fault the case asks for.
            int* volatile nowhere = nullptr;
            // cppcheck-suppress nullPointer
            *nowhere = 1; // NOLINT(clang-analyzer-core.NullDereference)
        }
    }
    return static_cast<int>(syscall(SYS_ppoll, fds, count, timeout, mask, _NSIG / 8));
}

extern "C" int tcsetattr(int fd, int when, const termios* settings)
{
    using real_tcsetattr = int (*)(int, int, const termios*);
    static const auto real = reinterpret_cast<real_tcsetattr>(dlsym(RTLD_NEXT, "tcsetattr"));
    termios changed = *settings;
    if (asked("keeps_echo"))
        changed.c_lflag |= ECHO;
    // The wait changes the settings with the signals it notes let through.
    static bool signalled = false;
    struct signals_together {
        const char* what;
        int first;
        int second;
    };
    static constexpr signals_together sent_together[]
        = {{"continue_then_stop", SIGCONT, SIGTSTP}, {"stop_and_end", SIGTSTP, SIGTERM}};
    for (const signals_together& sent : sent_together) {
        if (asked(sent.what) && !signalled) {
            signalled = true;
            kill(getpid(), sent.first);
            kill(getpid(), sent.second);
        }
    }
    return real(fd, when, &changed);
}

// The program's own job control looks first whether it is the foreground
// job; what happens right after is what these moments are about.
extern "C" pid_t tcgetpgrp(int fd)
{
    using real_tcgetpgrp = pid_t (*)(int);
    static const auto real = reinterpret_cast<real_tcgetpgrp>(dlsym(RTLD_NEXT, "tcgetpgrp"));
    using real_tcsetattr = int (*)(int, int, const termios*);
    static const auto set = reinterpret_cast<real_tcsetattr>(dlsym(RTLD_NEXT, "tcsetattr"));
    const pid_t foreground = real(fd);
    static bool met = false;
    if (met || foreground < 0 || foreground == getpgrp())
        return foreground;
    met = true;
    // Made from the program's process, which the background job's caller
    // lets change the terminal (SIGTTOU ignored or blocked), as if by the
    // foreground job.
    if (asked("foreground_changes")) {
        termios changed{};
        tcgetattr(fd, &changed);
        changed.c_cc[VERASE] = 0x08;
        set(fd, TCSANOW, &changed);
    }
    if (asked("foreground_meanwhile")) {
        sigset_t sigttou, program_mask;
        sigemptyset(&sigttou);
        sigaddset(&sigttou, SIGTTOU);
        sigprocmask(SIG_BLOCK, &sigttou, &program_mask);
        tcsetpgrp(fd, getpgrp());
        sigprocmask(SIG_SETMASK, &program_mask, nullptr);
    }
    return foreground;
}

namespace {

void (*programs_sigcont_handler)(int) = nullptr;

// SIGTSTP sent the moment the handler of the first SIGCONT starts: it runs
// at once if the handler lets it through, else once the handler is done.
extern "C" void stop_in_continue(int signal_number)
{
    static bool met = false;
    if (!met) {
        met = true;
        kill(getpid(), SIGTSTP);
    }
    programs_sigcont_handler(signal_number);
}

} // namespace

extern "C" int sigaction(int signal_number, const struct sigaction* action, struct sigaction* old)
{
    using real_sigaction = int (*)(int, const struct sigaction*, struct sigaction*);
    static const auto real = reinterpret_cast<real_sigaction>(dlsym(RTLD_NEXT, "sigaction"));
    if (asked("stop_in_continue") && signal_number == SIGCONT && action != nullptr
        && (action->sa_flags & SA_SIGINFO) == 0 && action->sa_handler != SIG_DFL
        && action->sa_handler != SIG_IGN && action->sa_handler != stop_in_continue) {
        programs_sigcont_handler = action->sa_handler;
        struct sigaction wrapped = *action;
        wrapped.sa_handler = stop_in_continue;
        return real(signal_number, &wrapped, old);
    }
    return real(signal_number, action, old);
}

// The program looks whether SIGCONT is pending just before it stops itself.
extern "C" int sigpending(sigset_t* pending)
{
    using real_sigpending = int (*)(sigset_t*);
    static const auto real = reinterpret_cast<real_sigpending>(dlsym(RTLD_NEXT, "sigpending"));
    static bool met = false;
    if (asked("continue_as_it_stops") && !met) {
        met = true;
        kill(getpid(), SIGCONT);
    }
    return real(pending);
}

extern "C" ssize_t write(int fd, const void* buffer, size_t size)
{
    using real_write = ssize_t (*)(int, const void*, size_t);
    static const auto real = reinterpret_cast<real_write>(dlsym(RTLD_NEXT, "write"));
    static int writes_to_output = 0;
    if (fd != STDOUT_FILENO)
        return real(fd, buffer, size);
    ++writes_to_output;
    constexpr char closing_message[] = "\nPress any key";
    const bool is_closing_message = size >= sizeof closing_message - 1
        && std::memcmp(buffer, closing_message, sizeof closing_message - 1) == 0;
    if (asked("sigterm_before_closing_message") && is_closing_message)
        kill(getpid(), SIGTERM);
    if (asked("key_before_closing_message") && is_closing_message) {
        pollfd typed{open("/dev/tty", O_RDONLY | O_NONBLOCK), POLLIN, 0};
        poll(&typed, 1, -1);
        close(typed.fd);
    }
    if (asked("write_cut_short") && writes_to_output == 1)
        return real(fd, buffer, size < 2 ? size : 2);
    if (asked("write_cut_short") && writes_to_output == 2) {
        errno = EAGAIN;
        return -1;
    }
    return real(fd, buffer, size);
}

extern "C" ssize_t read(int fd, void* buffer, size_t size)
{
    using real_read = ssize_t (*)(int, void*, size_t);
    static const auto real = reinterpret_cast<real_read>(dlsym(RTLD_NEXT, "read"));
    // The terminal opened for the key, not standard input.
    static bool taken = false;
    if (asked("another_reader") && !taken && fd > STDERR_FILENO && isatty(fd)) {
        taken = true;
        const int other = open("/dev/tty", O_RDONLY | O_NONBLOCK);
        char byte = 0;
        (void)!real(other, &byte, 1);
        close(other);
    }
    return real(fd, buffer, size);
}

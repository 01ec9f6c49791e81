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

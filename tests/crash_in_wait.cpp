// Preloaded into the program under test: a fault of the program itself in the
// midst of the wait for the key, where signals sent from outside are held
// back and only the fault's own handler can restore the terminal. The fault
// is SIGSEGV, or SIGABRT by abort() when EVEN_ECHO_CRASH is "abort".

#include <cstdlib>
#include <cstring>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

extern "C" int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask)
{
    // A wait on the terminal, not a look at pending signals.
    if (count > 0) {
        const char* how = std::getenv("EVEN_ECHO_CRASH");
        if (how != nullptr && std::strcmp(how, "abort") == 0)
            std::abort();
        int* volatile nowhere = nullptr;
        *nowhere = 1;
    }
    return static_cast<int>(syscall(SYS_ppoll, fds, count, timeout, mask, _NSIG / 8));
}

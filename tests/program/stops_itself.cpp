// Stops itself as a job does at Ctrl+Z (SIGTSTP), then, once continued,
// reads one key at its terminal with echo off and says which: what job
// control has to give a program for the key wait to work, whatever runs it.

#include <csignal>
#include <cstdio>
#include <termios.h>
#include <unistd.h>

int main()
{
    std::puts("stopping");
    std::fflush(stdout);
    std::raise(SIGTSTP);
    termios saved{};
    if (tcgetattr(STDIN_FILENO, &saved) != 0)
        return 2;
    termios raw = saved;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
    raw.c_cc[VMIN] = 1;
    raw.c_cc[VTIME] = 0;
    if (tcsetattr(STDIN_FILENO, TCSANOW, &raw) != 0)
        return 2;
    std::puts("continued, waiting for a key");
    std::fflush(stdout);
    char key = 0;
    const ssize_t got = read(STDIN_FILENO, &key, 1);
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (got != 1)
        return 2;
    std::printf("key %c\n", key);
    return 0;
}

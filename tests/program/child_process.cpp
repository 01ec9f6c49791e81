#include "child_process.h"
#include "dialogue_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <functional>
#include <poll.h>
#include <pty.h>
#include <span>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utmp.h>

// POSIX has the program declare it; glibc declares it too, for _GNU_SOURCE.
extern char** environ; // NOLINT(readability-redundant-declaration)

namespace fs = std::filesystem;

program_under_test tested;

bool set_tested_from_environment()
{
    const char* program = std::getenv("EVEN_ECHO_PROGRAM");
    if (program == nullptr || *program == '\0')
        return false;
    if (const char* launcher = std::getenv("EVEN_ECHO_LAUNCHER")) {
        std::istringstream words(launcher);
        for (std::string word; words >> word;)
            tested.command.push_back(word);
    }
    tested.under_qemu = !tested.command.empty()
        && fs::path(tested.command.front()).filename().string().starts_with("qemu-");
    tested.command.emplace_back(program);
    tested.windows = std::string_view(program).ends_with(".exe");
    if (const char* seconds = std::getenv("EVEN_ECHO_RUN_DEADLINE"))
        tested.run_deadline = std::chrono::seconds(std::stoi(seconds));
    return true;
}

std::string output_line_end() { return tested.windows ? "\r\n" : "\n"; }

std::string expected_output(std::string_view echoed)
{
    const std::string line_end = output_line_end();
    return std::string(dialogue_texts::prompt) + line_end + std::string(echoed) + line_end
        + std::string(dialogue_texts::closing_message) + line_end;
}

// A process that is gone, a zombie, or being reaped: its parent's wait
// shows it as "X" for a moment before its /proc entry goes.
std::string make_temporary_file(std::string_view name)
{
    const char* folder = std::getenv("TMPDIR");
    std::string path = std::string(folder != nullptr && *folder != '\0' ? folder : "/tmp") + "/even_echo_";
    path.append(name).append("_XXXXXX");
    const int file = mkstemp(path.data());
    EXPECT_GE(file, 0) << path << ": " << std::strerror(errno);
    close(file);
    return path;
}

bool has_ended(pid_t pid)
{
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string skipped, state;
    // The process name, the second field, is in parentheses and holds no space here.
    return !(stat >> skipped >> skipped >> state) || state == "Z" || state == "X";
}

namespace {

// The program's command line, after `launcher` if one is given, in the form
// exec takes; it points into `words`, which must outlive it.
std::vector<char*> command_line(std::vector<std::string>& words, const std::vector<std::string>& arguments,
    const std::vector<std::string>& launcher = {})
{
    words = launcher;
    words.insert(words.end(), tested.command.begin(), tested.command.end());
    words.insert(words.end(), arguments.begin(), arguments.end());
    std::vector<char*> pointers;
    pointers.reserve(words.size() + 1);
    for (std::string& word : words)
        pointers.push_back(word.data());
    pointers.push_back(nullptr);
    return pointers;
}

bool write_all(int fd, std::string_view bytes)
{
    while (!bytes.empty()) {
        const ssize_t written = write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

using std::chrono::steady_clock;

int milliseconds_until(steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady_clock::now());
    return static_cast<int>(std::max<std::chrono::milliseconds::rep>(left.count(), 0));
}

// Appends what `fd` has to `bytes`, waiting at most `timeout_ms`; false at
// its end, or when nothing came in time.
bool read_available(int fd, std::string& bytes, int timeout_ms)
{
    pollfd ready{fd, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0)
        return false;
    char chunk[4096];
    ssize_t got = 0;
    while ((got = read(fd, chunk, sizeof chunk)) < 0 && errno == EINTR) { }
    if (got <= 0)
        return false;
    bytes.append(chunk, static_cast<std::size_t>(got));
    return true;
}

// A test process may ignore or block signals (this one ignores SIGPIPE), and
// a child inherits both; the program must meet the defaults a shell gives it.
void restore_default_signals()
{
    for (int signal_number = 1; signal_number < NSIG; ++signal_number)
        std::signal(signal_number, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
}

// Whether process `pid` waits in poll or ppoll, not in a read that returns
// by itself, as a terminal set with a read timer does. Seen from the system
// call it is blocked in, by its number there: x86-64's, or for a 32-bit
// program i386's, which name no call the program could wait in otherwise. A
// launcher such as qemu makes the host's calls for the program it runs.
bool blocked_in(pid_t pid, std::initializer_list<long> calls)
{
    std::ifstream syscall_file("/proc/" + std::to_string(pid) + "/syscall");
    long number = -1;
    return (syscall_file >> number) && std::find(calls.begin(), calls.end(), number) != calls.end();
}

// i386: poll, ppoll, ppoll_time64
bool waits_in_poll(pid_t pid) { return blocked_in(pid, {SYS_poll, SYS_ppoll, 168, 309, 414}); }

// i386: write
bool blocked_in_write(pid_t pid) { return blocked_in(pid, {SYS_write, 4}); }

// The file status flags of descriptor `fd` of process `pid`; -1 if it has none.
int descriptor_flags_of(pid_t pid, int fd)
{
    std::ifstream info("/proc/" + std::to_string(pid) + "/fdinfo/" + std::to_string(fd));
    for (std::string name; info >> name;) {
        std::string value;
        if (info >> value && name == "flags:")
            return static_cast<int>(std::stol(value, nullptr, 8));
    }
    return -1;
}

// Fills the pipe that `writing_end` writes to, so that only `room` more bytes fit; what it wrote.
std::size_t fill_pipe_but(int writing_end, int room)
{
    const std::string filler(static_cast<std::size_t>(fcntl(writing_end, F_GETPIPE_SZ) - room), '.');
    const ssize_t written = write(writing_end, filler.data(), filler.size());
    EXPECT_EQ(written, static_cast<ssize_t>(filler.size())) << "the pipe could not be filled";
    return filler.size();
}

// Returns once `waits` holds, or the deadline has passed.
void wait_until(steady_clock::time_point deadline, const std::function<bool()>& waits)
{
    while (!waits() && steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

} // namespace

run_outcome run_piped(const piped_run& run)
{
    std::signal(SIGPIPE, SIG_IGN); // a program that stops reading makes the test's writes fail, not end it
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(
        &attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    sigset_t signals;
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&attributes, &signals);
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&attributes, &signals);

    run_outcome outcome;
    int input[2] = {-1, -1};
    switch (run.stdin_is) {
    case input_kind::pipe:
        EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
        outcome.input_pipe_size = fcntl(input[1], F_GETPIPE_SZ);
        if (run.input_nonblocking)
            fcntl(input[0], F_SETFL, O_NONBLOCK);
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        break;
    case input_kind::at_end:
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        break;
    case input_kind::closed:
        posix_spawn_file_actions_addclose(&actions, 0);
        break;
    case input_kind::unreadable:
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_WRONLY, 0);
        break;
    }

    int output[2] = {-1, -1};
    std::size_t filled = 0;
    switch (run.stdout_is) {
    case output_kind::pipe:
    case output_kind::reader_gone:
        EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
        if (run.output_room >= 0)
            filled = fill_pipe_but(output[1], run.output_room);
        if (run.output_nonblocking)
            fcntl(output[1], F_SETFL, O_NONBLOCK);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        break;
    case output_kind::closed:
        posix_spawn_file_actions_addclose(&actions, 1);
        break;
    case output_kind::full_device:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
    }
    if (run.stdout_is == output_kind::reader_gone) {
        close(output[0]);
        output[0] = -1;
    }

    pid_t child = -1;
    // The peak size that wait4 reports would include this test's own memory,
    // which the spawned child shares until it starts the program.
    std::string peak_file;
    std::vector<std::string> launcher;
    if (run.measure_peak_memory) {
        peak_file = make_temporary_file("peak");
        launcher = {"/usr/bin/time", "--format=%M", "--output", peak_file};
    }
    std::vector<std::string> words;
    const std::vector<char*> argv = command_line(words, run.arguments, launcher);
    const int spawn_error = posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    const auto deadline = steady_clock::now() + tested.run_deadline;

    if (spawn_error != 0) {
        ADD_FAILURE() << "could not start " << argv[0] << ": " << std::strerror(spawn_error);
        for (const int fd : {input[0], input[1], output[0], output[1]})
            close(fd);
        return outcome;
    }
    std::thread writer;
    const auto unread = [&] {
        int count = 0;
        ioctl(input[1], FIONREAD, &count);
        return count;
    };
    const auto send_input = [&] {
        writer = std::thread([&] {
            outcome.input_read_whole = write_all(input[1], run.input);
            if (!run.input_once_waiting.empty()) {
                wait_until(
                    deadline, [&] { return has_ended(child) || (unread() == 0 && waits_in_poll(child)); });
                outcome.input_read_whole
                    = write_all(input[1], run.input_once_waiting) && outcome.input_read_whole;
                // A program that ended before these bytes came never takes
                // them; its writer meets no EPIPE while the test keeps the
                // reading end of a non-blocking pipe: they stay in the pipe.
                wait_until(deadline, [&] { return has_ended(child) || unread() == 0; });
                outcome.input_read_whole = outcome.input_read_whole && unread() == 0;
            }
            if (!run.input_stays_open)
                close(input[1]);
        });
    };
    // The reading end, left non-blocking, is kept to see whether it stays so.
    if (input[1] >= 0 && !run.input_nonblocking)
        close(input[0]);
    if (output[1] >= 0)
        close(output[1]);
    const bool input_waits_for_prompt = input[1] >= 0 && output[0] >= 0 && run.output_room < 0;
    if (input[1] >= 0 && !input_waits_for_prompt)
        send_input();
    bool ended = output[0] < 0;
    if (run.output_room >= 0 && !ended) {
        wait_until(
            deadline, [&] { return has_ended(child) || blocked_in_write(child) || waits_in_poll(child); });
        if (!has_ended(child))
            outcome.output_flags_while_blocked = descriptor_flags_of(child, 1);
    }
    while (!ended && steady_clock::now() < deadline) {
        // The prompt's line end, whatever its text, so that a prompt other
        // than the one expected fails at once, not at the deadline.
        if (input_waits_for_prompt && !writer.joinable() && outcome.output.find('\n') != std::string::npos)
            send_input();
        pollfd ready{output[0], POLLIN, 0};
        if (poll(&ready, 1, milliseconds_until(deadline)) > 0)
            ended = !read_available(output[0], outcome.output, 0);
    }
    if (output[0] >= 0)
        close(output[0]);
    outcome.output.erase(0, std::min(filled, outcome.output.size()));
    while (waitpid(child, &outcome.wait_status, WNOHANG) == 0 && steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (!WIFEXITED(outcome.wait_status) && !WIFSIGNALED(outcome.wait_status)) {
        // The whole session: a launcher such as /usr/bin/time would outlive
        // the program otherwise, or leave it running.
        kill(-child, SIGKILL);
        waitpid(child, &outcome.wait_status, 0);
        ADD_FAILURE() << "the program was still running after " << tested.run_deadline.count() << " s"
                      << (input_waits_for_prompt && !writer.joinable()
                                 ? ", its prompt not through the pipe, so no input was sent"
                                 : "");
    }
    if (run.measure_peak_memory) {
        std::ifstream(peak_file) >> outcome.peak_rss_kib;
        unlink(peak_file.c_str());
    }
    const bool input_sent = writer.joinable();
    if (input_sent)
        writer.join();
    if (run.input_nonblocking && input[0] >= 0) {
        outcome.input_left_nonblocking = (fcntl(input[0], F_GETFL) & O_NONBLOCK) != 0;
        close(input[0]);
    }
    // The writer closes the pipe behind the input, unless it is to stay open.
    if (input[1] >= 0 && (run.input_stays_open || !input_sent)) {
        outcome.input_pipe_size_after = fcntl(input[1], F_GETPIPE_SZ);
        close(input[1]);
    }
    return outcome;
}

namespace {

// What the session leader reports each time the program's state changes.
struct state_report {
    int wait_status;
    long processor_us; // once it has ended
};

// The session leader's job, which SIGUSR1 brings to the foreground.
pid_t job = 0;

extern "C" void bring_job_to_foreground(int)
{
    tcsetpgrp(0, job);
    kill(-job, SIGCONT);
}

extern "C" void take_terminal_back(int) { tcsetpgrp(0, getpgrp()); }

// A process of the program's job besides the program: it joins `group`, or
// leads a group of its own (0), and waits to be ended.
pid_t start_other_process(pid_t group)
{
    const pid_t other = fork();
    if (other == 0) {
        setpgid(0, group);
        std::signal(SIGHUP, SIG_DFL);
        for (;;)
            pause();
    }
    setpgid(other, group == 0 ? other : group);
    return other;
}

// Stands in for the shell: leads a session on `terminal`, starts the program
// as its job and reports each change of the program's state, its process id,
// the job's other process and the job's process group first, to `reports`.
[[noreturn]] void lead_session(
    int master, int terminal, int reports, const console_options& options, int output, char** argv)
{
    // Only the test holds the terminal's other end, so that closing it hangs the terminal up.
    close(master);
    restore_default_signals();
    // A program that dumps core leaves no file behind.
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    if (login_tty(terminal) != 0)
        _exit(126);
    std::signal(SIGHUP, SIG_IGN);
    // As a shell starts "echo ab | even_echo": the job's first process leads its group.
    pid_t other_process = options.not_first_of_its_job ? start_other_process(0) : 0;
    job = other_process; // 0 while the program is to lead the job
    const pid_t program = fork();
    if (program == 0) {
        setpgid(0, job);
        if (!options.in_background) {
            // Taking the terminal from the background would stop it.
            std::signal(SIGTTOU, SIG_IGN);
            tcsetpgrp(0, getpgrp());
            std::signal(SIGTTOU, SIG_DFL);
        }
        if (!options.input_file.empty()) {
            const int file = open(options.input_file.c_str(), O_RDONLY);
            dup2(file, 0);
            close(file);
        }
        if (options.input_nonblocking)
            fcntl(0, F_SETFL, fcntl(0, F_GETFL) | O_NONBLOCK);
        if (output >= 0)
            dup2(output, 1);
        if (options.output_nonblocking)
            fcntl(1, F_SETFL, fcntl(1, F_GETFL) | O_NONBLOCK);
        if (options.closed_descriptor >= 0)
            close(options.closed_descriptor);
        std::signal(SIGHUP, SIG_DFL);
        if (options.ignored_signal != 0)
            std::signal(options.ignored_signal, SIG_IGN);
        for (const std::string& variable : options.environment)
            putenv(const_cast<char*>(variable.c_str()));
        if (options.blocked_signal != 0) {
            sigset_t blocked;
            sigemptyset(&blocked);
            sigaddset(&blocked, options.blocked_signal);
            sigprocmask(SIG_BLOCK, &blocked, nullptr);
        }
        execvp(argv[0], argv);
        _exit(127);
    }
    if (job == 0)
        job = program;
    setpgid(program, job);
    if (options.job_of_two_processes)
        other_process = start_other_process(job);
    // As a shell does: it gives the terminal away and takes it back from the background.
    std::signal(SIGTTOU, SIG_IGN);
    std::signal(SIGUSR1, bring_job_to_foreground);
    std::signal(SIGUSR2, take_terminal_back);
    const pid_t job_processes[] = {program, other_process, job};
    (void)!write(reports, job_processes, sizeof job_processes);
    state_report report{};
    for (;;) {
        rusage usage{};
        const pid_t changed = wait4(program, &report.wait_status, WUNTRACED | WCONTINUED, &usage);
        if (changed < 0 && errno == EINTR)
            continue;
        if (changed != program)
            _exit(1);
        report.processor_us = usage.ru_utime.tv_sec * 1'000'000L + usage.ru_utime.tv_usec
            + usage.ru_stime.tv_sec * 1'000'000L + usage.ru_stime.tv_usec;
        (void)!write(reports, &report, sizeof report);
        if (WIFEXITED(report.wait_status) || WIFSIGNALED(report.wait_status))
            _exit(0);
    }
}

void close_all(std::initializer_list<int> fds)
{
    for (const int fd : fds) {
        if (fd >= 0)
            close(fd);
    }
}

} // namespace

console_session::console_session(const console_options& options)
    : deadline(steady_clock::now() + tested.run_deadline)
{
    // Wide enough that no line the tests type or read wraps.
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 500;
    if (openpty(&master, &slave, nullptr, nullptr, &size) != 0)
        throw std::runtime_error(std::string("openpty: ") + std::strerror(errno));
    fcntl(master, F_SETFD, FD_CLOEXEC);
    fcntl(master, F_SETFL, O_NONBLOCK); // so that typing has a deadline too
    fcntl(slave, F_SETFD, FD_CLOEXEC);
    termios users = settings();
    users.c_iflag |= options.input_flags_set;
    users.c_lflag &= ~options.local_flags_cleared;
    if (options.users_settings != nullptr)
        options.users_settings(users);
    set_settings(users);
    settings_at_start = settings();
    int report_pipe[2] = {-1, -1};
    int output_ends[2] = {-1, -1};
    if (pipe2(report_pipe, O_CLOEXEC) != 0
        || (options.output_to_pipe && pipe2(output_ends, O_CLOEXEC) != 0)) {
        close_all({master, slave, report_pipe[0], report_pipe[1]});
        throw std::runtime_error(std::string("pipe: ") + std::strerror(errno));
    }
    if (options.output_room >= 0)
        fill_pipe_but(output_ends[1], options.output_room);
    if (options.output_stopped)
        stop_output();
    if (options.output_queue_full)
        fill_output_queue();
    std::vector<std::string> words;
    std::vector<char*> argv = command_line(words, {});
    leader = fork();
    if (leader == 0) {
        // The parent keeps its own descriptor of the terminal, to read its
        // settings and what is left unread after the program has ended.
        lead_session(master, dup(slave), report_pipe[1], options, output_ends[1], argv.data());
    }
    close_all({report_pipe[1], output_ends[1]});
    reports = report_pipe[0];
    output_pipe = output_ends[0];
    if (leader < 0) {
        close_all({master, slave, reports, output_pipe});
        throw std::runtime_error(std::string("fork: ") + std::strerror(errno));
    }
    pid_t job_processes[3] = {-1, 0, -1};
    pollfd ready{reports, POLLIN, 0};
    if (poll(&ready, 1, milliseconds_until(deadline)) <= 0
        || read(reports, job_processes, sizeof job_processes) != sizeof job_processes)
        ADD_FAILURE() << "the program did not start";
    program = job_processes[0];
    second_process = job_processes[1];
    job_group = job_processes[2];
}

console_session::~console_session()
{
    end_job();
    if (leader > 0) {
        kill(leader, SIGKILL);
        waitpid(leader, nullptr, 0);
    }
    close(master);
    close(slave);
    close(reports);
    if (output_pipe >= 0)
        close(output_pipe);
}

void console_session::type(std::string_view keys)
{
    while (!keys.empty()) {
        const ssize_t written = write(master, keys.data(), keys.size());
        if (written > 0) {
            keys.remove_prefix(static_cast<std::size_t>(written));
            continue;
        }
        if (written < 0 && errno != EAGAIN && errno != EINTR) {
            ADD_FAILURE() << "typing failed: " << std::strerror(errno);
            return;
        }
        pollfd ready{master, POLLOUT, 0};
        if (poll(&ready, 1, milliseconds_until(deadline)) <= 0 && !before_deadline()) {
            ADD_FAILURE() << "the terminal took no more typing by the deadline, " << keys.size()
                          << " bytes left";
            return;
        }
    }
}

std::size_t console_session::type_while_running(std::string_view keys)
{
    std::size_t taken = 0;
    while (taken < keys.size() && running() && before_deadline()) {
        const ssize_t written = write(master, keys.data() + taken, keys.size() - taken);
        if (written > 0) {
            taken += static_cast<std::size_t>(written);
        } else {
            pollfd ready{master, POLLOUT, 0};
            poll(&ready, 1, 10);
        }
    }
    return taken;
}

void console_session::bring_to_foreground() { kill(leader, SIGUSR1); }

void console_session::take_terminal_back()
{
    kill(leader, SIGUSR2);
    // Seen from the terminal's other end, whose foreground job it tells.
    while (tcgetpgrp(master) == job_group && before_deadline())
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
}

void console_session::hang_up()
{
    close(master);
    master = -1;
}

void console_session::end_session_leader()
{
    kill(leader, SIGKILL);
    waitpid(leader, nullptr, 0);
    leader = -1;
}

void console_session::stop_output() { tcflow(slave, TCOOFF); }

void console_session::resume_output() { tcflow(slave, TCOON); }

void console_session::fill_output_queue()
{
    const int flags = fcntl(slave, F_GETFL);
    fcntl(slave, F_SETFL, flags | O_NONBLOCK);
    const auto fill = [this] {
        const std::string filler(1024, 'x');
        for (ssize_t written = 0; (written = write(slave, filler.data(), filler.size())) > 0;)
            filler_unread += static_cast<std::size_t>(written);
    };
    // The terminal passes what is written on to its other end's line
    // discipline a moment later, which takes 4 KiB less one byte: only once
    // it holds them does the queue behind it stay full.
    constexpr int line_discipline_holds = 4095;
    const auto passed_on = [this] {
        int count = 0;
        ioctl(master, FIONREAD, &count);
        return count;
    };
    wait_until(deadline, [&] {
        fill();
        return passed_on() >= line_discipline_holds;
    });
    fill();
    if (passed_on() < line_discipline_holds)
        ADD_FAILURE() << "the terminal's output queue could not be filled";
    fcntl(slave, F_SETFL, flags);
}

bool console_session::read_some(int timeout_ms)
{
    if (master < 0 || !read_available(master, transcript, timeout_ms))
        return false;
    // The filler comes first, before anything the program writes.
    const std::size_t filler = std::min(filler_unread, transcript.size());
    transcript.erase(0, filler);
    filler_unread -= filler;
    return true;
}

bool console_session::read_report(int timeout_ms)
{
    pollfd ready{reports, POLLIN, 0};
    if (ended || poll(&ready, 1, timeout_ms) <= 0)
        return false;
    state_report reported{};
    if (read(reports, &reported, sizeof reported) != sizeof reported) {
        ended = true; // the session leader has gone without a last word
        return false;
    }
    status = reported.wait_status;
    stops_reported += WIFSTOPPED(status) ? 1 : 0;
    cpu_time = std::chrono::microseconds(reported.processor_us);
    ended = WIFEXITED(status) || WIFSIGNALED(status);
    return true;
}

bool console_session::before_deadline() const { return steady_clock::now() < deadline; }

bool console_session::read_while_not(const std::function<bool(const std::string&)>& holds)
{
    while (!holds(transcript)) {
        if (!before_deadline())
            return false;
        if (!read_some(100) && !running()) {
            while (read_some(100)) { }
            return holds(transcript);
        }
    }
    return true;
}

bool console_session::shows(std::string_view text)
{
    return read_while_not(
        [text](const std::string& written) { return screen_text(written).find(text) != std::string::npos; });
}

void console_session::read_until(std::string_view text)
{
    if (!shows(text))
        ADD_FAILURE() << "the program " << (ended ? "ended" : "was still running at its deadline")
                      << " without showing \"" << text << "\"; it showed:\n"
                      << transcript;
}

void console_session::read_until_line_ends_after(std::string_view text)
{
    const bool line_ended = read_while_not([text](const std::string& written) {
        const std::size_t at = written.find(text);
        return at != std::string::npos && written.find('\n', at + text.size()) != std::string::npos;
    });
    if (!line_ended)
        ADD_FAILURE() << "the program " << (ended ? "ended" : "was still running at its deadline")
                      << " without ending the line of \"" << text << "\"; it wrote:\n"
                      << transcript;
}

bool console_session::output_holds(std::string_view text)
{
    while (piped_output.find(text) == std::string::npos) {
        if (!read_available(output_pipe, piped_output, milliseconds_until(deadline)))
            return false;
    }
    return true;
}

const std::string& console_session::whole_output()
{
    while (read_available(output_pipe, piped_output, milliseconds_until(deadline))) { }
    return piped_output;
}

void console_session::read_output_until(std::string_view text)
{
    if (!output_holds(text))
        ADD_FAILURE() << "standard output ended or stayed silent without \"" << text << "\"; it held:\n"
                      << piped_output;
}

void console_session::wait_until_keys_are_read_raw()
{
    // Line mode too: the user may have turned echo off already. Ctrl+C is a
    // key only once ISIG is off too, which wine's console leaves on.
    const tcflag_t off_when_raw = ECHO | ICANON | (tested.windows ? 0 : ISIG);
    while ((settings().c_lflag & off_when_raw) != 0 && running() && before_deadline())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!before_deadline())
        ADD_FAILURE() << "the program did not turn echo, line mode and Ctrl+C's signal off by its deadline";
}

void console_session::wait_until_program(const std::function<bool(pid_t)>& is_in, std::string_view state)
{
    wait_until(deadline, [&] { return has_ended(program) || is_in(program); });
    if (!before_deadline())
        ADD_FAILURE() << "the program did not " << state << " by its deadline";
}

void console_session::wait_until_blocked_in_write_or_poll()
{
    wait_until_program([](pid_t pid) { return blocked_in_write(pid) || waits_in_poll(pid); },
        "block in a write or wait in poll");
}

void console_session::wait_until_read_calls_reach(long count)
{
    wait_until_program([this, count](pid_t) { return read_calls() >= count; }, "make its reads");
}

void console_session::wait_until_waiting_in_poll()
{
    wait_until_program(waits_in_poll, "wait for input in poll");
}

int console_session::wait_until_stopped()
{
    while (stops_reported == stops_awaited && read_report(milliseconds_until(deadline))) { }
    if (stops_reported == stops_awaited)
        ADD_FAILURE() << "the program was not stopped (last wait status " << status << ")";
    stops_awaited = stops_reported;
    return WIFSTOPPED(status) ? WSTOPSIG(status) : 0;
}

long console_session::read_calls() const
{
    std::ifstream io("/proc/" + std::to_string(program) + "/io");
    for (std::string name; io >> name;) {
        long count = 0;
        if (io >> count && name == "syscr:")
            return count;
    }
    ADD_FAILURE() << "no count of read calls for process " << program;
    return -1;
}

int console_session::descriptor_flags(int fd) const
{
    const int flags = descriptor_flags_of(program, fd);
    if (flags < 0)
        ADD_FAILURE() << "no flags of descriptor " << fd << " for process " << program;
    return flags;
}

bool console_session::holds_descriptor(int fd) const
{
    return fs::exists(fs::symlink_status("/proc/" + std::to_string(program) + "/fd/" + std::to_string(fd)));
}

bool console_session::running()
{
    while (read_report(0)) { }
    return !ended;
}

void console_session::send_signal(int signal_number)
{
    // With no program started, kill(-1) would signal every process there is.
    if (program > 0)
        kill(program, signal_number);
}

// The program's whole process group: what it started, and the job's second
// process, must not outlive the test.
void console_session::end_job()
{
    if (job_group > 0)
        kill(-job_group, SIGKILL);
}

namespace {

// What /proc tells of a process's signals, as masks of bit (number - 1).
struct signal_state {
    bool stopped = false;
    bool gone = true;
    unsigned long long pending = 0; // for the thread or the process
    unsigned long long blocked = 0;
};

signal_state signal_state_of(pid_t pid)
{
    std::ifstream process_status("/proc/" + std::to_string(pid) + "/status");
    signal_state state;
    const auto mask
        = [](const std::string& line) { return std::stoull(line.substr(line.find(':') + 1), nullptr, 16); };
    for (std::string line; std::getline(process_status, line);) {
        if (line.starts_with("State:")) {
            state.gone = line.find("zombie") != std::string::npos || line.find("dead") != std::string::npos;
            state.stopped = line.find("stopped") != std::string::npos;
        }
        if (line.starts_with("SigPnd:") || line.starts_with("ShdPnd:"))
            state.pending |= mask(line);
        if (line.starts_with("SigBlk:"))
            state.blocked = mask(line);
    }
    return state;
}

unsigned long long bit_of(int signal_number) { return 1ULL << (signal_number - 1); }

} // namespace

bool console_session::second_process_stopped() const
{
    // A stop signal not yet acted on shows as pending.
    const signal_state state = signal_state_of(second_process);
    return state.stopped
        || (state.pending & (bit_of(SIGTTOU) | bit_of(SIGTTIN) | bit_of(SIGTSTP) | bit_of(SIGSTOP))) != 0;
}

void console_session::wait_until_signal_taken(int signal_number)
{
    wait_until(deadline, [&] {
        const signal_state state = signal_state_of(program);
        return state.gone || (state.pending & ~state.blocked & bit_of(signal_number)) == 0;
    });
}

void console_session::wait_until_gone()
{
    bool gone = false;
    wait_until(deadline, [&] { return gone = has_ended(program); });
    if (!gone)
        ADD_FAILURE() << "the program was still running after " << tested.run_deadline.count() << " s";
}

int console_session::wait_until_ended_or_stopped()
{
    while (!ended && stops_reported == stops_awaited && read_report(milliseconds_until(deadline))) { }
    stops_awaited = stops_reported;
    return status;
}

int console_session::wait_status()
{
    while (!ended && read_report(milliseconds_until(deadline))) { }
    if (!ended) {
        ADD_FAILURE() << "the program was still running after " << tested.run_deadline.count() << " s";
        end_job();
        while (read_report(1000)) { }
    }
    return status;
}

const std::string& console_session::shown_so_far()
{
    // A look at the terminal passes on all that was written before it.
    while (read_some(0)) { }
    return transcript;
}

const std::string& console_session::shown()
{
    // The terminal passes on what the program wrote a moment after it ends.
    if (ended && !shown_whole) {
        while (read_some(200)) { }
        shown_whole = true;
    }
    return transcript;
}

termios console_session::settings() const
{
    termios now{};
    tcgetattr(slave, &now);
    return now;
}

termios console_session::settings_left(const termios& expected)
{
    termios found = settings();
    // Wine's console, not the program, changed them: the wine server puts
    // them back once the console has gone, a moment after the program.
    while (tested.windows && !same_settings(expected, found) && before_deadline()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        found = settings();
    }
    return found;
}

void console_session::set_settings(const termios& settings) { tcsetattr(slave, TCSANOW, &settings); }

std::string console_session::unread_input(std::size_t at_least)
{
    // Read as raw, so that a line without its end is read too.
    const termios now = settings();
    termios raw = now;
    raw.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    raw.c_cc[VMIN] = 0;
    raw.c_cc[VTIME] = 0;
    set_settings(raw);
    std::string unread;
    // The terminal passes typed bytes on to its reader a moment later, and
    // on a busy machine a good while later.
    while (unread.size() < at_least && read_available(slave, unread, milliseconds_until(deadline))) { }
    while (read_available(slave, unread, 50)) { }
    set_settings(now);
    return unread;
}

std::size_t console_session::typed_unread() const
{
    int count = 0;
    ioctl(slave, FIONREAD, &count);
    return static_cast<std::size_t>(count);
}

void console_session::wait_until_typed_unread(std::size_t count)
{
    wait_until(deadline, [&] { return typed_unread() >= count; });
    if (typed_unread() < count)
        ADD_FAILURE() << "the terminal held " << typed_unread() << " typed bytes by the deadline, not "
                      << count;
}

testing::AssertionResult exited_with_zero(int wait_status)
{
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
        return testing::AssertionSuccess();
    if (WIFSIGNALED(wait_status))
        return testing::AssertionFailure() << "killed by signal " << WTERMSIG(wait_status);
    return testing::AssertionFailure() << "exit status " << WEXITSTATUS(wait_status);
}

namespace {

// A flag's bits, or a control character's index, and its name.
struct named_flag {
    const char* name;
    tcflag_t value;
};

#define FLAG(value)                                                                                          \
    named_flag { #value, value }
constexpr named_flag input_flags[] = {FLAG(IGNBRK), FLAG(BRKINT), FLAG(IGNPAR), FLAG(PARMRK), FLAG(INPCK),
    FLAG(ISTRIP), FLAG(INLCR), FLAG(IGNCR), FLAG(ICRNL), FLAG(IUCLC), FLAG(IXON), FLAG(IXANY), FLAG(IXOFF),
    FLAG(IMAXBEL), FLAG(IUTF8)};
constexpr named_flag output_flags[] = {
    FLAG(OPOST), FLAG(OLCUC), FLAG(ONLCR), FLAG(OCRNL), FLAG(ONOCR), FLAG(ONLRET), FLAG(OFILL), FLAG(OFDEL)};
constexpr named_flag control_flags[]
    = {FLAG(CSIZE), FLAG(CSTOPB), FLAG(CREAD), FLAG(PARENB), FLAG(PARODD), FLAG(HUPCL), FLAG(CLOCAL)};
constexpr named_flag local_flags[] = {FLAG(ISIG), FLAG(ICANON), FLAG(ECHO), FLAG(ECHOE), FLAG(ECHOK),
    FLAG(ECHONL), FLAG(NOFLSH), FLAG(TOSTOP), FLAG(ECHOCTL), FLAG(ECHOPRT), FLAG(ECHOKE), FLAG(FLUSHO),
    FLAG(PENDIN), FLAG(IEXTEN), FLAG(EXTPROC)};
constexpr named_flag control_characters[] = {FLAG(VINTR), FLAG(VQUIT), FLAG(VERASE), FLAG(VKILL), FLAG(VEOF),
    FLAG(VTIME), FLAG(VMIN), FLAG(VSTART), FLAG(VSTOP), FLAG(VSUSP), FLAG(VEOL), FLAG(VREPRINT),
    FLAG(VDISCARD), FLAG(VWERASE), FLAG(VLNEXT), FLAG(VEOL2)};
#undef FLAG

// How the flags `found` differ from `expected`, by name: "ICANON ECHO
// cleared" and the like, and any bits without a name in hexadecimal.
void describe_flags(std::ostringstream& out, const char* field, std::span<const named_flag> names,
    tcflag_t expected, tcflag_t found)
{
    if (expected == found)
        return;
    out << (out.tellp() > 0 ? "; " : "") << field << ":";
    tcflag_t unnamed = expected ^ found;
    for (const named_flag& flag : names) {
        unnamed &= ~flag.value;
        if ((expected & flag.value) != (found & flag.value))
            out << " " << flag.name << ((found & flag.value) == 0 ? " cleared" : " set");
    }
    if (unnamed != 0)
        out << " bits 0x" << std::hex << unnamed << std::dec << " changed";
}

} // namespace

testing::AssertionResult same_settings(const termios& expected, const termios& found)
{
    std::ostringstream out;
    describe_flags(out, "c_iflag", input_flags, expected.c_iflag, found.c_iflag);
    describe_flags(out, "c_oflag", output_flags, expected.c_oflag, found.c_oflag);
    describe_flags(out, "c_cflag", control_flags, expected.c_cflag, found.c_cflag);
    describe_flags(out, "c_lflag", local_flags, expected.c_lflag, found.c_lflag);
    for (const named_flag& character : control_characters) {
        if (expected.c_cc[character.value] != found.c_cc[character.value])
            out << (out.tellp() > 0 ? "; " : "") << character.name << " " << int{found.c_cc[character.value]}
                << ", was " << int{expected.c_cc[character.value]};
    }
    if (cfgetispeed(&expected) != cfgetispeed(&found) || cfgetospeed(&expected) != cfgetospeed(&found))
        out << (out.tellp() > 0 ? "; " : "") << "speed changed";
    if (out.tellp() == 0)
        return testing::AssertionSuccess();
    return testing::AssertionFailure() << "the terminal's settings differ: " << out.str();
}

std::string screen_text(std::string_view transcript)
{
    std::vector<std::string> lines(1);
    std::size_t row = 0;
    std::size_t column = 0;
    for (std::size_t i = 0; i < transcript.size(); ++i) {
        const char byte = transcript[i];
        if (byte == '\r') {
            column = 0;
        } else if (byte == '\n') {
            if (++row == lines.size())
                lines.emplace_back();
        } else if (transcript.substr(i, 2) == "\x1b[") {
            // Control sequence: parameters, then a final byte from @ to ~.
            std::size_t end = i + 2;
            while (end < transcript.size() && (transcript[end] < '@' || transcript[end] > '~'))
                ++end;
            const std::string parameters(transcript.substr(i + 2, end - i - 2));
            const char final_byte = end < transcript.size() ? transcript[end] : '\0';
            // Only "cursor right" and "erase to the line end" change the
            // text; any other sequence, whatever its parameters, moves nothing.
            if (final_byte == 'C') {
                std::size_t count = 0;
                for (const char digit : parameters)
                    count = std::isdigit(static_cast<unsigned char>(digit)) ? count * 10 + (digit - '0')
                                                                            : count;
                column += count == 0 ? 1 : std::min<std::size_t>(count, 1000);
            } else if (final_byte == 'K' && parameters.empty() && lines[row].size() > column)
                lines[row].resize(column);
            i = end;
        } else {
            std::string& line = lines[row];
            if (line.size() <= column)
                line.resize(column + 1, ' ');
            line[column++] = byte;
        }
    }
    std::string text;
    for (std::string& line : lines) {
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    return text.erase(text.find_last_not_of('\n') + 1);
}

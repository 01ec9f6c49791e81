/*
 * Runs the program under test and hands back what it did, in two ways that both build their
 * command from the shared `tested`, which must be filled first. A piped run is one call: it wires
 * up standard input and output, starts the program, feeds it from a second thread while collecting
 * its output, then reaps it. A terminal session lasts as long as its object: the constructor forks
 * the program onto a pseudo-terminal, and later calls type and read through the master end, adding
 * to one transcript. The child is reaped once, and its kept wait status then marks it as ended.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <poll.h>
#include <pty.h>
#include <spawn.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utmp.h>

extern char** environ;

program_under_test tested;

std::string expected_output(std::string_view echoed)
{
    const std::string line_end = tested.windows ? "\r\n" : "\n";
    return "Input string: " + line_end + std::string(echoed) + line_end + "Press any key ... " + line_end;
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
    // Pointers are taken only once `words` is complete: a later insertion could move the strings
    // and leave them dangling.
    std::vector<char*> pointers;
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

} // namespace

run_outcome run_piped(const piped_run& run)
{
    // A write to a program that has stopped reading then fails with EPIPE instead of ending the
    // test binary. The program inherits the ignored signal.
    std::signal(SIGPIPE, SIG_IGN);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID);

    // An end that stays -1 is not held here, and the steps after the start skip it.
    int input[2] = {-1, -1};
    switch (run.stdin_is) {
    case input_kind::pipe:
        EXPECT_EQ(pipe2(input, O_CLOEXEC), 0);
        // The copy made as descriptor 0 loses close-on-exec while the pipe's own ends keep it, so
        // the program never holds the write end, which would hide the end of input from it.
        posix_spawn_file_actions_adddup2(&actions, input[0], 0);
        break;
    case input_kind::at_end:
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        break;
    case input_kind::closed:
        posix_spawn_file_actions_addclose(&actions, 0);
        break;
    case input_kind::unreadable:
        // Descriptor 0 is open but write-only, so each read of it fails with EBADF rather than
        // reporting an end.
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_WRONLY, 0);
        break;
    }

    int output[2] = {-1, -1};
    switch (run.stdout_is) {
    case output_kind::pipe:
    case output_kind::reader_gone:
        EXPECT_EQ(pipe2(output, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, output[1], 1);
        break;
    case output_kind::closed:
        posix_spawn_file_actions_addclose(&actions, 1);
        break;
    case output_kind::full_device:
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/full", O_WRONLY, 0);
        break;
    }
    // Closed before the start, so that not even the program's first write finds a reader.
    if (run.stdout_is == output_kind::reader_gone) {
        close(output[0]);
        output[0] = -1;
    }

    pid_t child = -1;
    // The peak size that wait4 reports would include this test's own memory,
    // which the spawned child shares until it starts the program.
    char peak_file[] = "/tmp/even_echo_peak_XXXXXX";
    std::vector<std::string> launcher;
    if (run.measure_peak_memory) {
        close(mkstemp(peak_file));
        // The wait status is then that of the launcher, not the program's own.
        launcher = {"/usr/bin/time", "--format=%M", "--output", peak_file};
    }
    std::vector<std::string> words;
    const std::vector<char*> argv = command_line(words, run.arguments, launcher);
    EXPECT_EQ(posix_spawn(&child, argv[0], &actions, &attributes, argv.data(), environ), 0) << argv[0];
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);

    run_outcome outcome;
    std::thread writer;
    if (input[1] >= 0) {
        // With this copy open, writing to a program that has ended would block on a full pipe
        // instead of failing.
        close(input[0]);
        // Input and output larger than a pipe holds would otherwise deadlock, the program waiting
        // for its output to be read and this side for its input to be taken.
        writer = std::thread([&] {
            outcome.input_read_whole = write_all(input[1], run.input);
            if (!run.input_stays_open)
                close(input[1]);
        });
    }
    // Reading below ends only when no write end is left open, this one included.
    if (output[1] >= 0)
        close(output[1]);
    if (output[0] >= 0) {
        char chunk[4096];
        ssize_t got = 0;
        while ((got = read(output[0], chunk, sizeof chunk)) > 0 || (got < 0 && errno == EINTR))
            if (got > 0)
                outcome.output.append(chunk, static_cast<std::size_t>(got));
        close(output[0]);
    }
    while (waitpid(child, &outcome.wait_status, 0) < 0 && errno == EINTR) { }
    if (run.measure_peak_memory) {
        std::ifstream(peak_file) >> outcome.peak_rss_kib;
        unlink(peak_file);
    }
    // The program's end has freed a writer blocked on a full pipe. The join comes before `outcome`
    // is returned and the descriptor closed, since the thread uses both.
    if (writer.joinable())
        writer.join();
    if (run.input_stays_open)
        close(input[1]);
    return outcome;
}

console_session::console_session(const std::string& input_file)
{
    // Wide enough that no line the tests type or read wraps.
    winsize size{};
    size.ws_row = 24;
    size.ws_col = 500;
    EXPECT_EQ(openpty(&master, &slave, nullptr, nullptr, &size), 0);
    fcntl(master, F_SETFD, FD_CLOEXEC);
    std::vector<std::string> words;
    const std::vector<char*> argv = command_line(words, {});
    child = fork();
    if (child == 0) {
        close(master);
        // The parent keeps its own descriptor of the terminal, to read its
        // settings and what is left unread after the program has ended.
        const int terminal = dup(slave);
        if (login_tty(terminal) != 0)
            _exit(126);
        close(slave);
        // Only descriptor 0 is replaced: the terminal stays the controlling one, where a key can
        // still be typed.
        if (!input_file.empty()) {
            const int file = open(input_file.c_str(), O_RDONLY);
            dup2(file, 0);
            close(file);
        }
        execvp(argv[0], argv.data());
        // Reached only if the program could not be started. _exit leaves out the exit handlers and
        // buffered output copied from the test binary.
        _exit(127);
    }
    EXPECT_GT(child, 0);
}

console_session::~console_session()
{
    // A kill with -1 would signal every process it may, and the number of a reaped child may
    // already belong to another.
    if (child > 0 && status == -1) {
        kill(child, SIGKILL);
        waitpid(child, nullptr, 0);
    }
    close(master);
    close(slave);
}

void console_session::type(std::string_view keys) { EXPECT_TRUE(write_all(master, keys)); }

bool console_session::read_some(int timeout_ms)
{
    pollfd ready{master, POLLIN, 0};
    if (poll(&ready, 1, timeout_ms) <= 0)
        return false;
    char chunk[4096];
    const ssize_t got = read(master, chunk, sizeof chunk);
    if (got <= 0)
        return false;
    transcript.append(chunk, static_cast<std::size_t>(got));
    return true;
}

// The whole transcript is searched each time, so text shown earlier matches at once. Lines lose
// their trailing blanks first, so `text` must not count on one at a line's end.
bool console_session::shows(std::string_view text)
{
    while (screen_text(transcript).find(text) == std::string::npos) {
        if (!read_some(100) && !running()) {
            // Output may still be on its way when the program is found ended, so it is read until
            // 100 ms pass without any.
            while (read_some(100)) { }
            return screen_text(transcript).find(text) != std::string::npos;
        }
    }
    return true;
}

void console_session::read_until(std::string_view text)
{
    if (!shows(text))
        ADD_FAILURE() << "the program ended (wait status " << status << ") before showing \"" << text
                      << "\"; it showed:\n"
                      << transcript;
}

// Also returns if the program ends first, so callers that need it alive must check that too.
void console_session::wait_until_keys_are_read_raw()
{
    while ((settings().c_lflag & ECHO) != 0 && running())
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool console_session::running()
{
    if (status != -1)
        return false;
    int got = 0;
    // A stopped program counts as running, since waitpid reports stops only when asked to.
    if (waitpid(child, &got, WNOHANG) == child)
        status = got;
    return status == -1;
}

void console_session::send_signal(int signal_number) { kill(child, signal_number); }

int console_session::wait_status()
{
    if (status == -1)
        waitpid(child, &status, 0);
    // The terminal passes on what the program wrote a moment after it ends.
    while (read_some(200)) { }
    return status;
}

termios console_session::settings() const
{
    termios now{};
    tcgetattr(slave, &now);
    return now;
}

int console_session::unread_input() const
{
    int count = 0;
    ioctl(slave, FIONREAD, &count);
    return count;
}

testing::AssertionResult exited_with_zero(int wait_status)
{
    // On Linux a raw status of 256 is exit status 1, and 15 is death by signal 15.
    if (WIFEXITED(wait_status) && WEXITSTATUS(wait_status) == 0)
        return testing::AssertionSuccess();
    if (WIFSIGNALED(wait_status))
        return testing::AssertionFailure() << "killed by signal " << WTERMSIG(wait_status);
    return testing::AssertionFailure() << "exit status " << WEXITSTATUS(wait_status);
}

bool same_settings(const termios& a, const termios& b)
{
    // Compared field by field, because padding inside the structure may differ between equal
    // settings.
    return a.c_iflag == b.c_iflag && a.c_oflag == b.c_oflag && a.c_cflag == b.c_cflag
        && a.c_lflag == b.c_lflag && std::memcmp(a.c_cc, b.c_cc, sizeof a.c_cc) == 0
        && cfgetispeed(&a) == cfgetispeed(&b) && cfgetospeed(&a) == cfgetospeed(&b);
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
            // A line feed alone keeps the column: "ab\ncd" gives "cd" indented by two, and only a
            // carriage return goes back to column 0.
            if (++row == lines.size())
                lines.emplace_back();
        } else if (transcript.substr(i, 2) == "\x1b[") {
            // Control sequence: parameters, then a final byte from @ to ~.
            std::size_t end = i + 2;
            while (end < transcript.size() && (transcript[end] < '@' || transcript[end] > '~'))
                ++end;
            const std::string parameters(transcript.substr(i + 2, end - i - 2));
            // A sequence cut off at the transcript's end has no final byte and changes nothing; it
            // takes effect when a later call sees it whole.
            const char final_byte = end < transcript.size() ? transcript[end] : '\0';
            if (final_byte == 'C')
                column += parameters.empty() ? 1 : std::stoul(parameters);
            else if (final_byte == 'K' && parameters.empty() && lines[row].size() > column)
                lines[row].resize(column);
            i = end;
        } else {
            std::string& line = lines[row];
            // Moving right only changes the column; the gap is filled when something is written
            // after it. "ab", erase to line end, right by 2, then "d" writes column 4 and gives
            // "ab  d".
            if (line.size() <= column)
                line.resize(column + 1, ' ');
            line[column++] = byte;
        }
    }
    std::string text;
    for (std::string& line : lines) {
        // For a line of blanks alone the search gives npos, and adding 1 wraps to 0, so the whole
        // line is erased.
        line.erase(line.find_last_not_of(' ') + 1);
        text += line + "\n";
    }
    return text.erase(text.find_last_not_of('\n') + 1);
}

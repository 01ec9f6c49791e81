#pragma once

// Starts the built program the ways its users meet it: through pipes with no
// terminal at all, and at a terminal of its own (a pseudo-terminal).

#include <chrono>
#include <functional>
#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <vector>

// The program under test: the command that starts it (a launcher such as
// wine or qemu may come first), whether it is the Windows build, whose standard
// output ends its lines with CR LF, and how long each run of it may take
// before it counts as hung.
struct program_under_test {
    std::vector<std::string> command;
    bool windows = false;
    // Started by qemu's user mode, a build for another processor: the
    // process the tests signal is qemu's, which passes signals on as it maps them.
    bool under_qemu = false;
    std::chrono::seconds run_deadline{15};
};

// Set once, from the environment; false when it names no program.
extern program_under_test tested;
bool set_tested_from_environment();

// How the program ends its lines: CR LF on Windows, where standard output is text.
std::string output_line_end();

// Makes an empty file named after `name` in $TMPDIR, else /tmp, and returns
// its path: a test stopped part-way leaves it where the test command removes it.
std::string make_temporary_file(std::string_view name);

// Whether process `pid` has ended, as /proc shows it: gone, or not yet reaped.
bool has_ended(pid_t pid);

// What a piped run writes: the prompt, the echoed text and the closing message.
std::string expected_output(std::string_view echoed);

enum class input_kind { pipe, at_end, closed, unreadable };
enum class output_kind { pipe, closed, full_device, reader_gone };

struct piped_run {
    std::string input;
    std::vector<std::string> arguments;
    input_kind stdin_is = input_kind::pipe;
    output_kind stdout_is = output_kind::pipe;
    // Keeps the pipe open after the input until the program has ended, so
    // that a program reading past its line end would wait for ever.
    bool input_stays_open = false;
    // Sent once the program has read all of `input` and waits for more, or
    // has ended: a program that takes "nothing yet" for the end shows it,
    // leaving these bytes unread.
    std::string input_once_waiting;
    // The pipe is left non-blocking (O_NONBLOCK), as an earlier program may leave it.
    bool input_nonblocking = false;
    // The output pipe holds so much already that only this many bytes fit,
    // and its reader is behind: it reads nothing until the program is
    // blocked writing (in a write, or in poll), or has ended. The input is
    // sent at once, then.
    int output_room = -1;
    // The output pipe is left non-blocking, as a parent such as node may leave it.
    bool output_nonblocking = false;
    bool measure_peak_memory = false;
};

struct run_outcome {
    std::string output;
    int wait_status = -1;
    bool input_read_whole = false; // the program read every byte it was given
    // The size of the input pipe as made, and after the run when it stays open.
    int input_pipe_size = 0;
    int input_pipe_size_after = 0;
    bool input_left_nonblocking = false; // the pipe's reading end, after the run
    // With output_room: standard output's file status flags as the program
    // held them when it was seen blocked; -1 if it ended first.
    int output_flags_while_blocked = -1;
    long peak_rss_kib = 0; // when measured
};

// Runs the program in a session of its own, so that it has no controlling
// terminal and no console keyboard. Its input is sent only once the prompt's
// line has come through the output pipe, so a prompt left in the program's
// buffer fails the run; so does a program still running at the run's deadline.
run_outcome run_piped(const piped_run& run);

struct console_options {
    std::string input_file; // standard input from this file instead of the terminal
    bool output_to_pipe = false; // standard output to a pipe the test reads
    // With output_to_pipe: the pipe holds so much already that only this many
    // bytes fit before a write blocks, until the test reads it.
    int output_room = -1;
    int ignored_signal = 0; // started with this signal ignored, as under nohup
    int blocked_signal = 0; // started with this signal blocked
    // Started as a background job (cmd &), or as timeout starts a program: in
    // a process group that is not the terminal's foreground.
    bool in_background = false;
    // The terminal's settings as the user left them, changed from the
    // kernel's defaults by these.
    tcflag_t input_flags_set = 0;
    tcflag_t local_flags_cleared = 0;
    void (*users_settings)(termios&) = nullptr;
    // Standard input, the terminal or the file, left non-blocking (O_NONBLOCK).
    bool input_nonblocking = false;
    // The program's job holds a second process, as in "even_echo | cat",
    // which a signal sent to the whole job would reach too.
    bool job_of_two_processes = false;
    // The program is not the first process of its job, as in
    // "echo ab | even_echo": the job's process group is another's.
    bool not_first_of_its_job = false;
    // NAME=value, added to the program's environment.
    std::vector<std::string> environment;
    // A standard descriptor the program starts without, as by even_echo >&-.
    int closed_descriptor = -1;
    // Standard output, the pipe or the terminal, left non-blocking (O_NONBLOCK).
    bool output_nonblocking = false;
    // The terminal's output stopped from the start, as by Ctrl+S.
    bool output_stopped = false;
    // The terminal's output queue full from the start, as behind a reader
    // that is slow: the bytes that fill it are not part of what it shows.
    bool output_queue_full = false;
};

// The program at a pseudo-terminal that is its controlling terminal, as a job
// of a session whose leader stands in for the shell: its process group is not
// orphaned, so job control stops it as it would a user's program. The leader
// does not pass a hang-up on, so the program meets it itself. Throws, ending
// the case, when the session cannot be set up.
class console_session {
public:
    explicit console_session(const console_options& options = {});
    ~console_session();
    console_session(const console_session&) = delete;
    console_session& operator=(const console_session&) = delete;

    // Fails the test if the terminal has not taken `keys` by the deadline.
    void type(std::string_view keys);
    // Types up to `keys` while the program runs; how many the terminal took.
    std::size_t type_while_running(std::string_view keys);
    // What the shell's fg does: gives the program the terminal and continues it.
    void bring_to_foreground();
    // What a shell does when its job stops: takes the terminal for itself.
    void take_terminal_back();
    // Closes the terminal, as when its window is closed or its line drops.
    void hang_up();
    // The session leader exits, as a shell does, while the program runs:
    // the terminal is no longer the program's controlling one, and nobody
    // reports the program's state any more (see wait_until_gone).
    void end_session_leader();
    // Stops the terminal's output, as Ctrl+S does, so that a write to it
    // blocks; and lets it go on.
    void stop_output();
    void resume_output();
    // Waits until `text` appears on the console's screen; false if the
    // program ends first or the deadline passes.
    bool shows(std::string_view text);
    // The same, failing the test if the text does not appear.
    void read_until(std::string_view text);
    // Waits until the terminal has passed on `text` and a line end after
    // it, failing the test if they do not come. The terminal passes on a
    // line's text and its end in two steps, and the echo of a key typed
    // in between would come between them.
    void read_until_line_ends_after(std::string_view text);
    // Waits until standard output, a pipe, holds `text`; false if it ends
    // first or the deadline passes.
    bool output_holds(std::string_view text);
    // The same, failing the test if the text does not come.
    void read_output_until(std::string_view text);
    // All that standard output, a pipe, holds up to its end, once the
    // program has ended; what came by the deadline if it does not end.
    const std::string& whole_output();
    const std::string& output() const { return piped_output; }
    // What the console shows of all that the program has written so far.
    const std::string& shown_so_far();
    // Returns once the program has turned echo and line mode off to wait
    // for its key, and the signals of Ctrl+C and the like (but under wine).
    void wait_until_keys_are_read_raw();
    // Returns once the program waits for input in poll (not in a read
    // that returns by itself), or has ended.
    void wait_until_waiting_in_poll();
    // Returns once the program is blocked in a write or waits in poll, as
    // for output that is not taken yet, or has ended.
    void wait_until_blocked_in_write_or_poll();
    // Returns once the program has made `count` read calls (see
    // read_calls), or has ended.
    void wait_until_read_calls_reach(long count);
    // Returns once the program has been stopped by job control, once more
    // than when this last returned, with the signal that stopped it.
    int wait_until_stopped();
    // The read calls the program (or its launcher) has made so far.
    long read_calls() const;
    // The file status flags of the program's descriptor `fd` (its standard
    // input, 0, or output, 1), as it now holds them.
    int descriptor_flags(int fd) const;
    // Whether the program holds descriptor `fd` open now.
    bool holds_descriptor(int fd) const;
    bool running();
    void send_signal(int signal_number);
    // Returns once `signal_number` no longer waits to be delivered to the
    // program: discarded, taken, or blocked by it; or once it has ended.
    void wait_until_signal_taken(int signal_number);
    // Whether the job's second process has been stopped, or has a stop
    // signal pending.
    bool second_process_stopped() const;
    // The processor time the program used, user and system, once it has ended.
    std::chrono::microseconds processor_time() const { return cpu_time; }
    // Waits for the program to end or to be stopped, and returns its wait
    // status then, without ending it.
    int wait_until_ended_or_stopped();
    // Returns once the program has ended, when nobody reports its state;
    // fails the test if it has not by the deadline.
    void wait_until_gone();
    // Waits for the program to end and for the last of its output; a program
    // still running at the deadline is killed, with its whole job, and fails
    // the test.
    int wait_status();
    // What the console has shown, all of it once the program has ended.
    const std::string& shown();
    termios settings() const;
    // The settings the ended run has left, to be compared with `expected`:
    // read at once, since the program must put back what it changed before
    // it exits; under wine, whose console changed them and puts them back
    // after the program has ended, read once they are back, or at the
    // deadline.
    termios settings_left(const termios& expected);
    // The settings the program was started with, as the user left them.
    const termios& initial_settings() const { return settings_at_start; }
    void set_settings(const termios& settings);
    // What was typed at the terminal and nobody has read; reading it takes
    // it. Waits for `at_least` bytes until the deadline.
    std::string unread_input(std::size_t at_least = 0);
    // How many typed bytes the terminal holds for its reader now; reads none.
    std::size_t typed_unread() const;
    // Returns once the terminal holds at least `count` typed bytes for its
    // reader, which it takes in a moment after they are typed; fails the
    // test if it does not by the deadline.
    void wait_until_typed_unread(std::size_t count);

private:
    // Fills the terminal's output queue so that a write to it blocks; the
    // bytes it takes are not shown.
    void fill_output_queue();
    bool read_some(int timeout_ms);
    // Reads until `holds` is true of the transcript, the program has ended
    // and all it wrote is read, or the deadline passes; whether it is true.
    bool read_while_not(const std::function<bool(const std::string&)>& holds);
    // Returns once `is_in` holds of the program, or it has ended; fails the
    // test if neither comes by the deadline, naming the `state` awaited.
    void wait_until_program(const std::function<bool(pid_t)>& is_in, std::string_view state);
    bool read_report(int timeout_ms);
    void end_job();
    bool before_deadline() const;
    int master = -1;
    int slave = -1;
    int reports = -1; // the wait statuses of the program, from the session leader
    int output_pipe = -1;
    pid_t leader = -1;
    pid_t program = -1;
    pid_t second_process = 0; // the job's other process, if any
    pid_t job_group = -1;
    int status = -1; // last reported
    int stops_reported = 0;
    int stops_awaited = 0;
    std::chrono::microseconds cpu_time{0};
    bool ended = false;
    bool shown_whole = false;
    std::chrono::steady_clock::time_point deadline;
    std::string transcript;
    std::size_t filler_unread = 0; // of output_queue_full, not yet read
    termios settings_at_start{};
    std::string piped_output;
};

// Passes when the settings are the same; else says which fields differ.
testing::AssertionResult same_settings(const termios& expected, const termios& found);

// Passes for a wait status of a program that exited by itself with status 0.
testing::AssertionResult exited_with_zero(int wait_status);

// The lines a terminal shows after receiving `transcript`, without trailing
// blanks. Windows consoles in a terminal redraw with control sequences (a
// space may come as "erase to the line end, cursor right"), so this is what
// the console output of both builds can be compared on.
std::string screen_text(std::string_view transcript);

#pragma once

// Starts the built program the ways its users meet it: through pipes with no
// terminal at all, and at a terminal of its own (a pseudo-terminal).

#include <gtest/gtest.h>
#include <string>
#include <string_view>
#include <sys/types.h>
#include <termios.h>
#include <vector>

// The program under test: the command that starts it (a launcher such as
// wine may come first), and whether it is the Windows build, whose standard
// output ends its lines with CR LF.
struct program_under_test {
    std::vector<std::string> command;
    bool windows = false;
};

// Set once, from the test binary's command line.
extern program_under_test tested;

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
    bool measure_peak_memory = false;
};

struct run_outcome {
    std::string output;
    int wait_status = -1;
    bool input_read_whole = false; // the program read every byte it was given
    long peak_rss_kib = 0; // when measured
};

// Runs the program in a session of its own, so that it has no controlling
// terminal and no console keyboard.
run_outcome run_piped(const piped_run& run);

// The program at a pseudo-terminal that is its controlling terminal, its
// standard output and, unless a file is given, its standard input.
class console_session {
public:
    explicit console_session(const std::string& input_file = {});
    ~console_session();
    console_session(const console_session&) = delete;
    console_session& operator=(const console_session&) = delete;

    void type(std::string_view keys);
    // Waits until `text` appears on the console's screen; false if the
    // program ends first.
    bool shows(std::string_view text);
    // The same, failing the test if the program ends first.
    void read_until(std::string_view text);
    // Returns once the program has turned echo off to wait for its key.
    void wait_until_keys_are_read_raw();
    bool running();
    void send_signal(int signal_number);
    // Waits for the program to end and for the last of its output.
    int wait_status();
    const std::string& shown() const { return transcript; }
    termios settings() const;
    // Bytes typed at the terminal that nobody has read.
    int unread_input() const;

private:
    bool read_some(int timeout_ms);
    int master = -1;
    int slave = -1;
    pid_t child = -1;
    int status = -1;
    std::string transcript;
};

bool same_settings(const termios& a, const termios& b);

// Passes for a wait status of a program that exited by itself with status 0.
testing::AssertionResult exited_with_zero(int wait_status);

// The lines a terminal shows after receiving `transcript`, without trailing
// blanks. Windows consoles in a terminal redraw with control sequences (a
// space may come as "erase to the line end, cursor right"), so this is what
// the console output of both builds can be compared on.
std::string screen_text(std::string_view transcript);

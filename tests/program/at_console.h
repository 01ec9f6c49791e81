#pragma once

// The program at a terminal, the way a person meets it: the fixtures of the
// program's console cases and what they share.
//
// Every build meets `at_console`'s cases: the Linux builds at a
// pseudo-terminal of their own, the Windows builds under wine, whose console
// stands between the program and the terminal. Wine's console draws the
// screen its own way, takes the terminal raw only when the program first
// reads, and passes on from a terminal only the keys it knows: the fixture
// allows for the first two where they happen, and the key table says which
// keys wine does not pass, and why.
//
// `at_posix_terminal`'s cases meet what only a POSIX program meets: the
// terminal's settings and reads, the standard descriptors, signals and job
// control. Under wine these are wine's: its console reads all the terminal
// has into a buffer of its own, turns the bytes into key events as they come
// and follows no `stty`, so those cases say once, in the fixture, that they
// do not run there.

#include "child_process.h"
#include "dialogue_texts.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <termios.h>
#include <vector>

// The texts the console shows, which the cases wait for.
inline constexpr std::string_view prompt_shown = dialogue_texts::on_screen(dialogue_texts::prompt);
inline constexpr std::string_view closing_shown = dialogue_texts::on_screen(dialogue_texts::closing_message);

// What the console receives of the dialogue, byte for byte: the terminal
// echoes the line typed, if any, and ends each line with CR LF.
std::string shown_dialogue(std::string_view typed, std::string_view echoed);

void pause_for(int milliseconds);

// Busy, so that even a few microseconds are kept.
void spin_for(std::chrono::microseconds time);

// stty -icanon min 0 time 0: a read returns at once, with whatever there is.
void set_minimum_zero(termios& settings);

// stty erase ^H, as a user types it.
void set_erase_to_backspace(termios& settings);

inline constexpr const char* cannot_preload
    = "not run: the program is linked statically, so nothing can be preloaded into it";

// Whether `program` has a loader, which would preload a library into it.
bool is_linked_dynamically(const std::string& program);

class at_console : public testing::Test {
protected:
    // Preloads what EVEN_ECHO_IN_WAIT names into a program linked dynamically.
    static console_options preloading(const char* what);

    void start(const console_options& with = {});

    // What the program writes goes to the screen, or to the pipe when its
    // standard output is one.
    void read_until(std::string_view text);

    // Starts the program and reads its prompt's line, the line end with it:
    // what is typed next is echoed below it.
    void start_and_read_prompt(const console_options& with = {});

    // Starts the program, types `line` and reads up to the wait for the key.
    void answer(const std::string& line, const console_options& with = {});

    // After the key: the program has ended with status 0, left the terminal
    // as it found it and left nothing of the key unread.
    void expect_clean_end();

    // The console shows the dialogue for the line "ab cd", and nothing of the key.
    void expect_ab_cd_dialogue_shown();

    // A file that holds `text`, for standard input; removed with the case.
    std::string file_holding(const std::string& text);

    // A file that holds the line "ab cd".
    std::string line_file();

    // Starts the program with the line "ab cd" from a file and standard
    // output a pipe with room for the prompt's line, the echo and a few
    // bytes more: the write of the closing message blocks until the test
    // reads the pipe. Left non-blocking, the pipe refuses it at once instead.
    void start_with_output_nearly_full(bool nonblocking = false);

    // Starts the program with its line from a file and reads up to the wait
    // for the key, the terminal set as the user left it.
    void wait_with_line_from_file(console_options with);

    void TearDown() override;

    console_options options;
    std::unique_ptr<console_session> session;
    termios before{};
    std::vector<std::string> made_files;
};

// The cases of what only a POSIX program meets. A fixture derived from it
// that has a SetUp of its own calls this one first and returns if it skipped.
class at_posix_terminal : public at_console {
protected:
    void SetUp() override;
};

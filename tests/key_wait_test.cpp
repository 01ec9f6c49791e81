// The whole program at a terminal, the way a person meets it: what the
// console shows, the wait for one key, and the terminal left as it was.

#include "child_process.h"
#include "dialogue_texts.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <elf.h>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

// The texts the console shows, which the cases wait for.
constexpr std::string_view prompt_shown = dialogue_texts::on_screen(dialogue_texts::prompt);
constexpr std::string_view closing_shown = dialogue_texts::on_screen(dialogue_texts::closing_message);

// What the console receives of the dialogue, byte for byte: the terminal
// echoes the line typed, if any, and ends each line with CR LF.
std::string shown_dialogue(std::string_view typed, std::string_view echoed)
{
    std::string shown = std::string(dialogue_texts::prompt) + "\r\n";
    if (!typed.empty())
        shown += std::string(typed) + "\r\n";
    return shown + std::string(echoed) + "\r\n" + std::string(dialogue_texts::closing_message) + "\r\n";
}

using std::chrono::steady_clock;

void pause_for(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Busy, so that even a few microseconds are kept.
void spin_for(std::chrono::microseconds time)
{
    const auto end = steady_clock::now() + time;
    while (steady_clock::now() < end) { }
}

constexpr const char* cannot_preload
    = "not run: the program is linked statically, so nothing can be preloaded into it";

// Whether `program` has a loader, which would preload a library into it.
bool is_linked_dynamically(const std::string& program)
{
    std::ifstream file(program, std::ios::binary);
    Elf64_Ehdr header{};
    file.read(reinterpret_cast<char*>(&header), sizeof header);
    if (!file || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return false;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        file.seekg(
            static_cast<std::streamoff>(header.e_phoff + static_cast<Elf64_Off>(i) * header.e_phentsize));
        file.read(reinterpret_cast<char*>(&segment), sizeof segment);
        if (file && segment.p_type == PT_INTERP)
            return true;
    }
    return false;
}

class at_console : public testing::Test {
protected:
    // Preloads what EVEN_ECHO_IN_WAIT names into a program linked dynamically.
    static console_options preloading(const char* what)
    {
        const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
        return {.environment
            = {std::string("LD_PRELOAD=") + PRELOADED_INTO_WAIT, std::string("EVEN_ECHO_IN_WAIT=") + what,
                // A sanitizer's run-time would want to come first.
                std::string("ASAN_OPTIONS=") + (sanitizer_options ? sanitizer_options : "")
                    + ":verify_asan_link_order=0"}};
    }

    void start(const console_options& with = {})
    {
        options = with;
        session = std::make_unique<console_session>(options);
        before = session->initial_settings();
    }

    // What the program writes goes to the screen, or to the pipe when its
    // standard output is one.
    void read_until(std::string_view text)
    {
        if (options.output_to_pipe)
            session->read_output_until(text);
        else
            session->read_until(text);
    }

    // Starts the program and reads its prompt's line, the line end with it:
    // what is typed next is echoed below it.
    void start_and_read_prompt(const console_options& with = {})
    {
        start(with);
        if (options.output_to_pipe)
            session->read_output_until(prompt_shown);
        else if (tested.windows) // wine's console draws the screen its own way
            session->read_until(prompt_shown);
        else
            session->read_until_line_ends_after(dialogue_texts::prompt);
    }

    // Starts the program, types `line` and reads up to the wait for the key.
    void answer(const std::string& line, const console_options& with = {})
    {
        start_and_read_prompt(with);
        // Wine's console takes the terminal over, raw, only when the program
        // first reads; what is typed before that the terminal would cook.
        if (tested.windows)
            session->wait_until_keys_are_read_raw();
        session->type(line + "\r");
        read_until(closing_shown);
        session->wait_until_keys_are_read_raw();
    }

    // After the key: the program has ended with status 0, left the terminal
    // as it found it and left nothing of the key unread.
    void expect_clean_end()
    {
        EXPECT_TRUE(exited_with_zero(session->wait_status()));
        EXPECT_TRUE(same_settings(before, session->settings_left(before))) << "terminal settings changed";
        EXPECT_EQ(session->unread_input(), "") << "bytes left over for the shell";
    }

    // The console shows the dialogue for the line "ab cd", and nothing of the key.
    void expect_ab_cd_dialogue_shown()
    {
        EXPECT_EQ(screen_text(session->shown()), screen_text(shown_dialogue("ab cd", "b   d ")));
        if (!tested.windows) {
            EXPECT_EQ(session->shown(), shown_dialogue("ab cd", "b   d "));
        }
    }

    // A file that holds `text`, for standard input; removed with the case.
    std::string file_holding(const std::string& text)
    {
        char path[] = "/tmp/even_echo_input_XXXXXX";
        const int file = mkstemp(path);
        EXPECT_GE(file, 0);
        close(file);
        std::ofstream(path) << text;
        return made_files.emplace_back(path);
    }

    // A file that holds the line "ab cd".
    std::string line_file() { return made_files.empty() ? file_holding("ab cd\n") : made_files.front(); }

    // Starts the program with the line "ab cd" from a file and standard
    // output a pipe with room for the prompt's line and a few bytes more:
    // the write of the echo and the closing message blocks until the test
    // reads the pipe.
    void start_with_output_nearly_full()
    {
        const int room = static_cast<int>(dialogue_texts::prompt.size() + 1 + 6 + 5);
        start({.input_file = line_file(), .output_to_pipe = true, .output_room = room});
    }

    void TearDown() override
    {
        for (const std::string& file : made_files)
            unlink(file.c_str());
    }

    // Starts the program with its line from a file and reads up to the wait
    // for the key, the terminal set as the user left it.
    void wait_with_line_from_file(console_options with)
    {
        with.input_file = line_file();
        start(with);
        read_until(closing_shown);
        session->wait_until_keys_are_read_raw();
    }

    console_options options;
    std::unique_ptr<console_session> session;
    termios before{};
    std::vector<std::string> made_files;
};

// With piped_dialogue's case, the set-up case of every program case: the
// program answers at a terminal too. Its line comes from a file, and the
// screen is looked at once the program waits for its key, so that a text
// that the other cases wait for, and would never see, fails here at once
// and they are not run.
class dialogue_at_console : public at_console { };

TEST_F(dialogue_at_console, answers_with_its_prompt_and_closing_message)
{
    try {
        if (tested.windows) {
            // Wine gives a program a console keyboard only when its standard
            // input is the terminal.
            answer("ab cd");
        } else {
            start({.input_file = line_file()});
            session->wait_until_keys_are_read_raw();
        }
    } catch (const std::runtime_error& error) {
        GTEST_SKIP() << "not run at a terminal, since none can be made here: " << error.what();
    }
    session->type("k");
    // Ended, whatever its status: the cases that check the status say so.
    session->wait_status();
    // The first line and the last, whatever the echo between them.
    const std::string screen = screen_text(session->shown());
    EXPECT_TRUE(screen.starts_with(std::string(prompt_shown) + "\n")
        && screen.ends_with("\n" + std::string(closing_shown)))
        << "expected the prompt \"" << dialogue_texts::prompt << "\" and the closing message \""
        << dialogue_texts::closing_message << "\", got:\n"
        << screen;
}

TEST_F(at_console, waits_for_the_key)
{
    answer("ab cd");
    pause_for(500);
    EXPECT_TRUE(session->running()) << "the program ended without a key press";
    session->type(" ");
    expect_clean_end();
}

TEST_F(at_console, reads_83_bytes_of_a_long_typed_line_and_still_waits_for_a_key)
{
    answer(std::string(300, 'b'));
    std::string echoed = "b";
    for (int i = 1; i < 83; ++i)
        echoed += " b";
    EXPECT_NE(screen_text(session->shown()).find("\n" + echoed + "\n" + std::string(closing_shown)),
        std::string::npos)
        << session->shown();
    EXPECT_TRUE(session->running());
    session->type("k");
    expect_clean_end();
}

class line_from_a_file : public at_console, public testing::WithParamInterface<bool> { };

// Left non-blocking or not, a file reads as it is, and keeps its flags.
TEST_P(line_from_a_file, the_key_comes_from_the_terminal)
{
    if (tested.windows)
        GTEST_SKIP()
            << "wine gives a program a console keyboard only when its standard input is the terminal";
    wait_with_line_from_file({.input_nonblocking = GetParam()});
    EXPECT_EQ(session->input_flags() & O_NONBLOCK, GetParam() ? O_NONBLOCK : 0)
        << "standard input's flags changed";
    session->type("k");
    expect_clean_end();
    EXPECT_EQ(session->shown(), shown_dialogue("", "b   d "));
}

INSTANTIATE_TEST_SUITE_P(files, line_from_a_file, testing::Bool(),
    [](const testing::TestParamInfo<bool>& file) { return file.param ? "left_non_blocking" : "blocking"; });

struct closed_descriptor_case {
    const char* what;
    int descriptor;
    std::string shown; // all that the terminal shows
};

void PrintTo(const closed_descriptor_case& c, std::ostream* out) { *out << c.what; }

class standard_descriptor_closed : public at_console,
                                   public testing::WithParamInterface<closed_descriptor_case> { };

// A standard descriptor the caller closed stays closed: the terminal opened
// for the key does not take its place, so what is written to a closed
// standard output fails instead of showing, and the program still ends with
// status 0. The line comes from a file, unless standard input is closed.
TEST_P(standard_descriptor_closed, stays_closed_and_the_terminal_shows_only_what_it_should)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program's descriptors are wine's";
    start({.input_file = line_file(), .closed_descriptor = GetParam().descriptor});
    session->wait_until_keys_are_read_raw();
    EXPECT_FALSE(session->holds_descriptor(GetParam().descriptor))
        << "the terminal took the place of the closed descriptor";
    session->type("k");
    expect_clean_end();
    EXPECT_EQ(session->shown(), GetParam().shown);
}

INSTANTIATE_TEST_SUITE_P(descriptors, standard_descriptor_closed,
    testing::Values(closed_descriptor_case{"standard input (<&-)", 0, shown_dialogue("", "")},
        closed_descriptor_case{"standard output (>&-)", 1, ""},
        closed_descriptor_case{"standard error (2>&-)", 2, shown_dialogue("", "b   d ")}));

// Standard input from a file is read in blocks as large as cat's: a tenth of
// the reads of stdio's own 4 KiB blocks, and far fewer than byte by byte, as
// from a terminal.
TEST_F(at_console, reads_a_line_from_a_file_in_large_blocks)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program's reads are wine's";
    start({.input_file = file_holding(std::string(4 << 20, 'b') + "\n")});
    read_until(closing_shown);
    session->wait_until_keys_are_read_raw();
    // 32 reads of 128 KiB for the line; a launcher such as qemu reads a few more of its own.
    EXPECT_LT(session->read_calls(), 200) << "read calls for a line of 4 MiB";
    session->type("k");
    expect_clean_end();
}

// Standard output a pipe whose reader has stopped reading: the closing
// message cannot be written whole, yet a signal still ends the program, and
// the terminal, already set for the key, is put back.
TEST_F(at_console, a_signal_ends_a_program_whose_closing_message_cannot_be_written)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX signals";
    start_with_output_nearly_full();
    session->wait_until_blocked_in_write();
    session->send_signal(SIGTERM);
    const int status = session->wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
}

struct blocked_write_case {
    const char* what;
    int signal_number;
    bool output_to_pipe; // else to the terminal
};

void PrintTo(const blocked_write_case& c, std::ostream* out) { *out << c.what; }

class closing_message_blocked : public at_console, public testing::WithParamInterface<blocked_write_case> { };

// The write of the closing message blocks: standard output is a pipe that is
// not read yet, or the terminal with its output stopped (Ctrl+S, or a reader
// that is slow). A stop or continue that comes meanwhile does not cut it: the
// message comes whole once the write goes through, and a stop acts after it.
TEST_P(closing_message_blocked, is_not_cut_by_a_stop_or_continue)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX signals";
    const int signal_number = GetParam().signal_number;
    if (GetParam().output_to_pipe) {
        start_with_output_nearly_full();
    } else {
        // Started in the background, the program is stopped as it takes the
        // terminal, before it writes the message; brought to the foreground,
        // it writes into the output stopped meanwhile.
        start({.input_file = line_file(), .in_background = true});
        session->wait_until_stopped();
        session->stop_output();
        session->bring_to_foreground();
    }
    session->wait_until_blocked_in_write();
    session->send_signal(signal_number);
    session->wait_until_signal_taken(signal_number);
    session->resume_output();
    read_until(closing_shown);
    if (signal_number == SIGTSTP) {
        EXPECT_EQ(session->wait_until_stopped(), SIGTSTP);
        EXPECT_TRUE(same_settings(before, session->settings())) << "terminal left raw while stopped";
        session->send_signal(SIGCONT);
    }
    session->wait_until_keys_are_read_raw();
    session->type("k");
    expect_clean_end();
    if (GetParam().output_to_pipe) {
        EXPECT_TRUE(session->output().ends_with(expected_output("b   d "))) << session->output();
    } else {
        EXPECT_EQ(session->shown(), shown_dialogue("", "b   d "));
    }
}

INSTANTIATE_TEST_SUITE_P(signals, closing_message_blocked,
    testing::Values(blocked_write_case{"SIGCONT, into a pipe", SIGCONT, true},
        blocked_write_case{"SIGTSTP, into a pipe", SIGTSTP, true},
        blocked_write_case{"SIGCONT, to the terminal", SIGCONT, false},
        blocked_write_case{"SIGTSTP, to the terminal", SIGTSTP, false}));

// A key pressed the moment the closing message shows, as scripts and quick
// typists press it, is not echoed: the keyboard is taken before the message.
TEST_F(at_console, a_key_pressed_as_the_closing_message_shows_is_not_echoed)
{
    if (tested.windows)
        GTEST_SKIP() << "wine's console, not the program, echoes what it reads from a terminal";
    for (int run = 0; run < 20 && !HasFailure(); ++run) {
        start_and_read_prompt();
        session->type("ab cd\r");
        read_until(closing_shown);
        session->type("k");
        expect_clean_end();
        expect_ab_cd_dialogue_shown();
    }
}

struct line_state_case {
    const char* what;
    console_options options;
};

void PrintTo(const line_state_case& c, std::ostream* out) { *out << c.what; }

void set_minimum_zero(termios& settings)
{
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
}

class terminal_state : public at_console, public testing::WithParamInterface<line_state_case> { };

// A terminal that returns from a read with nothing typed (stty -icanon min
// 0, with or without a timer), or left non-blocking by an earlier program,
// still has its line read: nothing of it is taken for the key or left for
// the shell, and the terminal's flags stay the caller's. The line is typed
// once the program waits in poll, after the reads that return by themselves.
TEST_P(terminal_state, the_line_is_waited_for_and_none_of_it_reaches_the_shell)
{
    if (tested.windows)
        GTEST_SKIP() << "wine's console does not follow the terminal's settings";
    start_and_read_prompt(GetParam().options);
    session->wait_until_waiting_in_poll();
    session->type("ab cd\r");
    read_until(closing_shown);
    session->wait_until_keys_are_read_raw();
    EXPECT_EQ(session->input_flags() & O_NONBLOCK, GetParam().options.input_nonblocking ? O_NONBLOCK : 0)
        << "standard input's flags changed";
    session->type("k");
    expect_clean_end();
    expect_ab_cd_dialogue_shown();
}

INSTANTIATE_TEST_SUITE_P(lines, terminal_state,
    testing::Values(line_state_case{"stty -icanon min 0 time 0", {.users_settings = set_minimum_zero}},
        line_state_case{"stty -icanon min 0 time 3",
            {.users_settings =
                    [](termios& settings) {
                        set_minimum_zero(settings);
                        settings.c_cc[VTIME] = 3;
                    }}},
        line_state_case{"left non-blocking", {.input_nonblocking = true}},
        line_state_case{"left non-blocking, stty -icanon min 0",
            {.users_settings = set_minimum_zero, .input_nonblocking = true}}));

// Piped into, as in "echo ab | even_echo", the program is not the first
// process of its job, whose process group is then another's: it is in the
// foreground all the same, and waits for its key.
TEST_F(at_console, not_first_of_its_job_waits_for_the_key)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX job control";
    wait_with_line_from_file({.not_first_of_its_job = true});
    EXPECT_TRUE(session->running()) << "the program ended without a key press";
    session->type("k");
    expect_clean_end();
    EXPECT_EQ(session->shown(), shown_dialogue("", "b   d "));
}

// Standard output a pipe, as in "even_echo | tee log", holds back what is not
// flushed: the prompt must come through before the line is typed, and the
// closing message before the key is pressed.
TEST_F(at_console, flushes_prompt_and_closing_message_into_a_pipe_before_each_wait)
{
    answer("ab cd", {.output_to_pipe = true});
    EXPECT_TRUE(session->running());
    session->type("k");
    expect_clean_end();
    EXPECT_EQ(session->output(), expected_output("b   d "));
}

// Why a key typed at a terminal never reaches a Windows program under wine.
constexpr const char* wine_passes_no_key = "wine's console does not pass this key on from a terminal";
constexpr const char* wine_leaves_isig_on
    = "wine's console leaves the terminal's ISIG on, so the terminal turns this key into a signal for the "
      "whole job and the program never reads it";

struct key_case {
    const char* what;
    std::string bytes;
    const char* not_a_key_under_wine = nullptr;
};

void PrintTo(const key_case& c, std::ostream* out) { *out << c.what; }

class key_press : public at_console, public testing::WithParamInterface<key_case> {
protected:
    void SetUp() override
    {
        if (tested.windows && GetParam().not_a_key_under_wine != nullptr)
            GTEST_SKIP() << GetParam().not_a_key_under_wine;
    }

    bool is_lone_escape() const { return GetParam().bytes == "\x1b"; }
};

TEST_P(key_press, is_taken_whole_unechoed_and_ends_the_program)
{
    answer("ab cd");
    session->type(GetParam().bytes);
    expect_clean_end();
    expect_ab_cd_dialogue_shown();
}

// Whatever is typed after the key, by a fast typist or a paste, is the
// shell's: the program reads only the key's own bytes.
TEST_P(key_press, leaves_what_is_typed_after_it_for_the_next_reader)
{
    if (tested.windows)
        GTEST_SKIP() << "wine's console reads everything the terminal has into its own input buffer";
    const std::string typeahead = "echo TYPEAHEAD\r";
    answer("ab cd");
    if (is_lone_escape()) {
        // Escape and a byte at once are Alt and a key: a lone Escape is known
        // by the pause after it, so nothing is typed after it (how short the
        // pause is, Escape held down shows).
        session->type(GetParam().bytes);
    } else {
        session->type(GetParam().bytes + typeahead);
    }
    EXPECT_TRUE(exited_with_zero(session->wait_status()));
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
    EXPECT_EQ(session->unread_input(), is_lone_escape() ? "" : "echo TYPEAHEAD\n");
    expect_ab_cd_dialogue_shown();
}

// Over a slow link the bytes of one key come apart. The program may cut a
// key whose bytes came over more than 0.1 s, and on a busy machine the
// test's own pauses overshoot: a try counts only if the test typed the whole
// key within half that time, and a case with no such try is not measured.
TEST_P(key_press, is_taken_whole_when_its_bytes_come_a_few_milliseconds_apart)
{
    if (tested.windows)
        GTEST_SKIP() << "wine's console turns a terminal's bytes into key events as they come, so a key "
                        "whose bytes come apart is several keys there";
    constexpr auto budget = std::chrono::milliseconds(50);
    auto typed_in = steady_clock::duration::max();
    for (int attempt = 1; attempt <= 3 && typed_in > budget; ++attempt) {
        answer("ab cd");
        const auto first = steady_clock::now();
        for (const char byte : GetParam().bytes) {
            if (&byte != GetParam().bytes.data())
                pause_for(5);
            session->type({&byte, 1});
        }
        typed_in = steady_clock::now() - first;
    }
    if (typed_in > budget)
        GTEST_SKIP() << "not measured: three tries took more than " << budget.count()
                     << " ms to type the key's bytes 5 ms apart";
    expect_clean_end();
    expect_ab_cd_dialogue_shown();
}

// One key a line, so that a new row changes one line.
// clang-format off
INSTANTIATE_TEST_SUITE_P(keys, key_press, testing::Values(
    key_case{"letter", "k"},
    key_case{"Enter", "\r"},
    key_case{"Escape", "\x1b", wine_passes_no_key},
    key_case{"arrow up", "\x1b[A"},
    key_case{"F1", "\x1bOP", wine_passes_no_key},
    key_case{"F5", "\x1b[15~", wine_passes_no_key},
    key_case{"Alt+x", "\x1bx"},
    key_case{"Alt+arrow up", "\x1b\x1b[A"},
    key_case{"two-byte character", "\xC3\xA9"},
    key_case{"three-byte character", "\xE2\x82\xAC"},
    key_case{"four-byte character", "\xF0\x9F\x98\x80"},
    key_case{"Ctrl+C", "\x03", wine_leaves_isig_on},
    key_case{"Ctrl+Z", "\x1a", wine_leaves_isig_on},
    key_case{"Ctrl+backslash", "\x1c", wine_leaves_isig_on},
    key_case{"Ctrl+S", "\x13"},
    key_case{"Ctrl+D", "\x04"},
    key_case{"Linux console F1", "\x1b[[A"},
    key_case{"Ctrl+F1 as SS3", "\x1bO5P"},
    key_case{"rxvt Shift+Insert", "\x1b[2$"}));
// clang-format on

// All of a key's bytes must come within 0.1 s of its first: a key held back
// longer is cut there, and the rest of it goes to the shell. Its last byte
// comes half a second late, so that a program slow to read the first on a
// busy machine still has the time to cut it.
TEST_F(at_console, cuts_a_key_whose_bytes_come_later_than_a_tenth_of_a_second_after_its_first)
{
    if (tested.windows)
        GTEST_SKIP() << "wine's console turns a terminal's bytes into key events as they come";
    answer("ab cd");
    session->type("\x1b[15"); // F5 without its last byte
    pause_for(500);
    session->type("~");
    EXPECT_TRUE(exited_with_zero(session->wait_status()));
    EXPECT_EQ(session->unread_input(1), "~") << "the key was not cut before its late last byte";
}

// The time runs from the key's first byte, not from the byte before: F5
// typed a byte every 80 ms, each byte well within 0.1 s of the one before,
// is cut once 0.1 s has passed since its first, and the rest of it goes to
// the shell.
TEST_F(at_console, cuts_a_key_whose_bytes_come_over_more_than_a_tenth_of_a_second)
{
    if (tested.windows)
        GTEST_SKIP() << "wine's console turns a terminal's bytes into key events as they come";
    answer("ab cd");
    const std::string f5 = "\x1b[15~";
    for (const char& byte : f5) {
        if (&byte != f5.data())
            pause_for(80);
        session->type({&byte, 1});
    }
    EXPECT_TRUE(exited_with_zero(session->wait_status()));
    const std::string left = session->unread_input(1);
    EXPECT_TRUE(!left.empty() && f5.ends_with(left)) << "left for the shell: \"" << left << "\"";
}

std::string signal_name(const testing::TestParamInfo<int>& info)
{
    const char* abbreviation = sigabbrev_np(info.param);
    std::string name = abbreviation != nullptr ? std::string("SIG") + abbreviation
        : info.param >= SIGRTMIN               ? "SIGRTMIN_plus_" + std::to_string(info.param - SIGRTMIN)
                                               : "signal";
    std::replace_if(
        name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
    return name + "_" + std::to_string(info.param);
}

// The signals the wait must meet: those whose default action ends a program
// and that a program can catch, to restore the terminal first. Not SIGKILL
// (nor SIGSTOP), which cannot be caught; nor those the C library keeps for its threads and
// lets no program handle; nor SIGPIPE, which the program ignores, so that a
// reader that has gone does not end it. Which defaults end a program the
// system shows: a child for each signal, with every signal at its default and
// blocked, is sent it, then unblocks them all and either dies of it, stops or
// goes on to exit by itself. The children run side by side, since every run
// of the tests lists the cases. A run that names its cases one by one, none
// of them of this suite, as ctest's runs of one case do, needs no list: the
// probe would cost it a child for each signal.
std::vector<int> signals_that_end_a_program()
{
    const std::string filter = testing::GTEST_FLAG(filter);
    if (!testing::GTEST_FLAG(list_tests) && filter.find_first_of("*?-") == std::string::npos) {
        bool names_a_case_here = false;
        std::istringstream names(filter);
        for (std::string name; std::getline(names, name, ':');)
            names_a_case_here = names_a_case_here || name.starts_with("signals/each_signal.");
        if (!names_a_case_here)
            return {};
    }
    int go[2];
    if (pipe(go) != 0)
        throw std::runtime_error("pipe");
    sigset_t all, callers;
    sigfillset(&all);
    sigprocmask(SIG_SETMASK, &all, &callers);
    std::vector<std::pair<int, pid_t>> children;
    for (int signal_number = 1; signal_number <= SIGRTMAX; ++signal_number) {
        struct sigaction current { };
        if (signal_number == SIGKILL || signal_number == SIGSTOP || signal_number == SIGPIPE
            || sigaction(signal_number, nullptr, &current) != 0)
            continue;
        const pid_t child = fork();
        if (child == 0) {
            close(go[1]);
            const rlimit no_core{0, 0};
            setrlimit(RLIMIT_CORE, &no_core);
            for (int other = 1; other < NSIG; ++other)
                std::signal(other, SIG_DFL);
            char byte = 0;
            while (read(go[0], &byte, 1) < 0 && errno == EINTR) { } // until the pipe's end
            sigset_t none;
            sigemptyset(&none);
            sigprocmask(SIG_SETMASK, &none, nullptr);
            _exit(0);
        }
        if (child < 0)
            throw std::runtime_error("fork");
        kill(child, signal_number);
        children.emplace_back(signal_number, child);
    }
    sigprocmask(SIG_SETMASK, &callers, nullptr);
    close(go[0]);
    close(go[1]);
    std::vector<int> found;
    for (const auto& [signal_number, child] : children) {
        int status = 0;
        waitpid(child, &status, WUNTRACED);
        if (WIFSTOPPED(status)) {
            kill(child, SIGKILL);
            waitpid(child, &status, 0);
        } else if (WIFSIGNALED(status) && WTERMSIG(status) == signal_number) {
            found.push_back(signal_number);
        }
    }
    return found;
}

class each_signal : public at_console, public testing::WithParamInterface<int> { };

TEST_P(each_signal, whose_default_ends_a_program_restores_the_terminal_and_ends_it)
{
    const int signal_number = GetParam();
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX signals";
    if (tested.under_qemu && (signal_number == SIGRTMIN || signal_number == SIGRTMIN + 1))
        GTEST_SKIP()
            << "qemu hands real-time signal N to the program as N-2, so this one arrives as 32 or 33, "
               "which the program's C library keeps for itself";
    answer("ab cd");
    // Sent during the wait itself; the moment the settings change has cases
    // of its own, which qemu cannot run (below).
    session->wait_until_waiting_in_poll();
    session->send_signal(signal_number);
    const int status = session->wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signal_number) << "wait status " << status;
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal left raw";
}

INSTANTIATE_TEST_SUITE_P(signals, each_signal, testing::ValuesIn(signals_that_end_a_program()), signal_name);

struct held_back_case {
    const char* what;
    console_options options;
    int signal_number;
};

void PrintTo(const held_back_case& c, std::ostream* out) { *out << c.what; }

class signal_held_back : public at_console, public testing::WithParamInterface<held_back_case> { };

// A signal the caller ignores or blocks does nothing to the wait either, nor
// does one whose default is to be ignored. The key is typed once the signal
// no longer waits to be delivered, so a program that took it would have
// ended, or would end, before taking the key, and leave it for the shell.
TEST_P(signal_held_back, leaves_the_program_waiting_for_its_key)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX signals";
    answer("ab cd", GetParam().options);
    session->send_signal(GetParam().signal_number);
    session->wait_until_signal_taken(GetParam().signal_number);
    session->type("k");
    expect_clean_end();
    expect_ab_cd_dialogue_shown();
}

INSTANTIATE_TEST_SUITE_P(callers, signal_held_back,
    testing::Values(held_back_case{"SIGHUP ignored, as under nohup", {.ignored_signal = SIGHUP}, SIGHUP},
        held_back_case{"SIGTERM blocked", {.blocked_signal = SIGTERM}, SIGTERM},
        held_back_case{"SIGTTOU ignored, in the foreground", {.ignored_signal = SIGTTOU}, SIGTTOU},
        held_back_case{"a window resized (SIGWINCH)", {}, SIGWINCH},
        held_back_case{"a child ended (SIGCHLD)", {}, SIGCHLD},
        held_back_case{"urgent data on a socket (SIGURG)", {}, SIGURG}));

struct stop_case {
    const char* what;
    int stop_signal;
    // SIGSTOP cannot be caught, so the terminal stays raw; a shell such as
    // bash then resets it before it reads its next command, dash does not.
    bool shell_resets_terminal;
    console_options options = {};
};

void PrintTo(const stop_case& c, std::ostream* out) { *out << c.what; }

class stopped_and_continued : public at_console, public testing::WithParamInterface<stop_case> { };

// Stopped, the program is stopped by the signal the shell expects of a job:
// SIGTSTP, as the shell's own job control would, not SIGSTOP. Continued, it
// takes the terminal again, whatever the caller does with SIGCONT, and puts
// it back exactly once the key has come.
TEST_P(stopped_and_continued, the_program_still_waits_for_one_unechoed_key)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX signals";
    answer("ab cd", GetParam().options);
    session->send_signal(GetParam().stop_signal);
    EXPECT_EQ(session->wait_until_stopped(), GetParam().stop_signal) << "stopped by another signal";
    if (GetParam().shell_resets_terminal)
        session->set_settings(before);
    if (GetParam().stop_signal == SIGTSTP) {
        EXPECT_TRUE(same_settings(before, session->settings())) << "terminal left raw while stopped";
    }
    session->send_signal(SIGCONT);
    session->wait_until_keys_are_read_raw();
    EXPECT_TRUE(session->running());
    session->type("k");
    expect_clean_end();
    expect_ab_cd_dialogue_shown();
}

struct changed_while_stopped_case {
    const char* what;
    int stop_signal;
    void (*change)(termios&); // what the user sets while the program is stopped
    console_options options = {};
};

void PrintTo(const changed_while_stopped_case& c, std::ostream* out) { *out << c.what; }

void set_erase_to_backspace(termios& settings) { settings.c_cc[VERASE] = 0x08; }

class changed_while_stopped : public at_console,
                              public testing::WithParamInterface<changed_while_stopped_case> { };

// What the user sets while the program is stopped stays when it ends, and
// every other setting comes back as found. After SIGTSTP the change is made
// on the settings the program put back; after SIGSTOP, which it cannot see,
// on its raw ones, which no shell reset here (dash): what the user set is
// told from what the program set, and the shell is not left raw.
TEST_P(changed_while_stopped, settings_are_those_put_back)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX signals";
    answer("ab cd", GetParam().options);
    session->send_signal(GetParam().stop_signal);
    session->wait_until_stopped();
    termios changed = session->settings();
    GetParam().change(changed);
    session->set_settings(changed);
    session->send_signal(SIGCONT);
    session->wait_until_keys_are_read_raw();
    session->type("k");
    EXPECT_TRUE(exited_with_zero(session->wait_status()));
    termios expected = before;
    GetParam().change(expected);
    EXPECT_TRUE(same_settings(expected, session->settings()));
}

INSTANTIATE_TEST_SUITE_P(signals, changed_while_stopped,
    testing::Values(changed_while_stopped_case{"SIGTSTP, stty erase ^H", SIGTSTP, set_erase_to_backspace},
        changed_while_stopped_case{"SIGSTOP, stty erase ^H", SIGSTOP, set_erase_to_backspace},
        changed_while_stopped_case{"SIGSTOP, stty sane where the user had -ixon", SIGSTOP,
            [](termios& sane) {
                sane.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
                sane.c_iflag |= IXON;
            },
            {.users_settings = [](termios& users) { users.c_iflag &= ~static_cast<tcflag_t>(IXON); }}}));

// SIGCONT and then SIGTSTP, both noted during one change of settings: the
// later one, the stop, holds.
TEST_F(at_console, sigcont_then_sigtstp_noted_together_stop_the_program)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX signals";
    if (!is_linked_dynamically(tested.command.back()))
        GTEST_SKIP() << cannot_preload;
    console_options with = preloading("continue_then_stop");
    with.input_file = line_file();
    start(with);
    EXPECT_EQ(session->wait_until_stopped(), SIGTSTP);
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal left raw while stopped";
    session->send_signal(SIGCONT);
    read_until(closing_shown);
    session->wait_until_keys_are_read_raw();
    session->type("k");
    expect_clean_end();
}

// SIGTSTP and SIGTERM, both noted during one change of settings: the signal
// that ends the program outweighs the stop, and the terminal is put back.
TEST_F(at_console, sigtstp_and_sigterm_noted_together_end_the_program_by_sigterm)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX signals";
    if (!is_linked_dynamically(tested.command.back()))
        GTEST_SKIP() << cannot_preload;
    console_options with = preloading("stop_and_end");
    with.input_file = line_file();
    start(with);
    const int status = session->wait_until_ended_or_stopped();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
}

// Another reader of the terminal (cat /dev/tty alongside, as a pager would
// be) takes the byte the wait was woken for: the wait goes on, not taking
// the terminal for one that has hung up, and the next key ends it. That key
// is typed once the program has read again and waits.
TEST_F(at_console, a_byte_another_reader_takes_first_does_not_end_the_wait)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program's reads are wine's";
    if (!is_linked_dynamically(tested.command.back()))
        GTEST_SKIP() << cannot_preload;
    wait_with_line_from_file(preloading("another_reader"));
    const long reads = session->read_calls();
    session->type("x");
    // The other reader's read, then the wait's own, which finds nothing.
    while (session->read_calls() < reads + 2 && session->running()) { }
    session->wait_until_waiting_in_poll();
    EXPECT_EQ(session->typed_unread(), 0U) << "the other reader did not take the byte";
    session->type("k");
    expect_clean_end();
    EXPECT_EQ(session->shown(), shown_dialogue("", "b   d "));
}

// A key begun before a stop, Escape and the start of a sequence maybe, has
// its whole time again once the program is continued, however long the stop.
// The rest of the key is typed as soon as the program reads keys again; a
// try counts only if that took the test less than half the key's time, and
// a case with no such try is not measured.
TEST_F(at_console, a_key_begun_before_a_stop_has_its_whole_time_again)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX signals";
    constexpr auto budget = std::chrono::milliseconds(50);
    auto typed_in = steady_clock::duration::max();
    for (int attempt = 1; attempt <= 3 && typed_in > budget; ++attempt) {
        answer("ab cd");
        const long reads = session->read_calls();
        const auto escape_typed = steady_clock::now();
        session->type("\x1b");
        while (session->read_calls() == reads && session->running()) { }
        if (steady_clock::now() - escape_typed > budget)
            continue; // the Escape may have ended the wait by itself
        session->send_signal(SIGTSTP);
        session->wait_until_stopped();
        pause_for(200); // a stop longer than the key's time
        const auto continued = steady_clock::now();
        session->send_signal(SIGCONT);
        session->wait_until_keys_are_read_raw();
        session->type("[A");
        typed_in = steady_clock::now() - continued;
    }
    if (typed_in > budget)
        GTEST_SKIP() << "not measured: in three tries the test took more than " << budget.count()
                     << " ms to type a part of the key";
    expect_clean_end();
    expect_ab_cd_dialogue_shown();
}

// A terminal that keeps echo on, though it takes the other settings: the
// program does not wait with echo on, and puts back what changed.
TEST_F(at_console, that_keeps_echo_on_is_not_waited_at)
{
    if (tested.windows)
        GTEST_SKIP() << "wine's console does not follow the terminal's settings";
    if (!is_linked_dynamically(tested.command.back()))
        GTEST_SKIP() << cannot_preload;
    console_options with = preloading("keeps_echo");
    with.input_file = line_file();
    start(with);
    EXPECT_TRUE(exited_with_zero(session->wait_status()));
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
    EXPECT_EQ(session->shown(), shown_dialogue("", "b   d "));
}

struct taken_back_while_stopped_case {
    const char* what;
    bool shell_resets_terminal; // as bash does; dash leaves it raw
    bool erase_set; // stty erase ^H typed at the shell
    bool continued_by_bg; // before kill %1
};

void PrintTo(const taken_back_while_stopped_case& c, std::ostream* out) { *out << c.what; }

class taken_back_while_stopped : public at_console,
                                 public testing::WithParamInterface<taken_back_while_stopped_case> { };

// SIGSTOP cannot be caught, so the terminal stays raw; the shell takes it
// back, and then its settings are the shell's: bg continues the program in
// the background, where taking the terminal again stops it, and kill %1
// (SIGTERM and SIGCONT) ends it there, without touching the terminal.
TEST_P(taken_back_while_stopped, the_program_ends_by_sigterm_and_leaves_the_shells_settings)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX job control";
    answer("ab cd");
    session->send_signal(SIGSTOP);
    session->wait_until_stopped();
    session->take_terminal_back();
    termios shells = GetParam().shell_resets_terminal ? before : session->settings();
    if (GetParam().erase_set)
        set_erase_to_backspace(shells);
    session->set_settings(shells);
    if (GetParam().continued_by_bg) {
        session->send_signal(SIGCONT);
        session->wait_until_stopped();
        EXPECT_TRUE(same_settings(shells, session->settings())) << "the terminal changed from the background";
    }
    session->send_signal(SIGTERM);
    session->send_signal(SIGCONT);
    const int status = session->wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    EXPECT_TRUE(same_settings(shells, session->settings())) << "the terminal changed from the background";
}

INSTANTIATE_TEST_SUITE_P(shells, taken_back_while_stopped,
    testing::Values(taken_back_while_stopped_case{"reset, bg, kill %1", true, false, true},
        taken_back_while_stopped_case{"left raw, bg, kill %1", false, false, true},
        taken_back_while_stopped_case{"reset, stty erase ^H, kill %1", true, true, false}));

// The second stop of one wait restores the terminal as the first did.
TEST_F(at_console, stopped_twice_by_sigtstp_restores_the_terminal_each_time)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX signals";
    answer("ab cd");
    for (int stop = 1; stop <= 2; ++stop) {
        session->send_signal(SIGTSTP);
        session->wait_until_stopped();
        EXPECT_TRUE(same_settings(before, session->settings())) << "terminal left raw at stop " << stop;
        session->send_signal(SIGCONT);
        session->wait_until_keys_are_read_raw();
    }
    session->type("k");
    expect_clean_end();
    expect_ab_cd_dialogue_shown();
}

// A signal sent while the program is stopped by SIGTSTP is taken as it is
// continued, before raw mode is entered again: by fg (in the foreground) or
// by kill %1 (SIGTERM and SIGCONT, still in the background).
struct sent_while_stopped_case {
    const char* what;
    bool in_foreground;
};

void PrintTo(const sent_while_stopped_case& c, std::ostream* out) { *out << c.what; }

class sigterm_while_stopped : public at_console,
                              public testing::WithParamInterface<sent_while_stopped_case> { };

TEST_P(sigterm_while_stopped, ends_the_program_by_sigterm_once_continued)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX job control";
    answer("ab cd");
    session->send_signal(SIGTSTP);
    session->wait_until_stopped();
    if (!GetParam().in_foreground)
        session->take_terminal_back();
    session->send_signal(SIGTERM);
    session->send_signal(SIGCONT);
    const int status = session->wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
}

INSTANTIATE_TEST_SUITE_P(signals, sigterm_while_stopped,
    testing::Values(sent_while_stopped_case{"continued_in_the_foreground", true},
        sent_while_stopped_case{"continued_in_the_background", false}));

INSTANTIATE_TEST_SUITE_P(signals, stopped_and_continued,
    testing::Values(stop_case{"SIGTSTP", SIGTSTP, false},
        stop_case{"SIGSTOP and a terminal reset", SIGSTOP, true},
        stop_case{"SIGSTOP, the terminal left raw", SIGSTOP, false},
        stop_case{"SIGSTOP and a terminal reset, SIGCONT ignored by the caller", SIGSTOP, true,
            {.ignored_signal = SIGCONT}},
        stop_case{"SIGSTOP and a terminal reset, SIGCONT blocked by the caller", SIGSTOP, true,
            {.blocked_signal = SIGCONT}},
        stop_case{"SIGTSTP, SIGCONT blocked by the caller", SIGTSTP, false, {.blocked_signal = SIGCONT}}));

} // namespace

namespace {

// Started as "even_echo </dev/null &" or by timeout, the program is not the
// terminal's foreground job: taking the terminal stops it until it is.
class in_background : public at_console {
protected:
    void SetUp() override
    {
        if (tested.windows)
            GTEST_SKIP() << "a Windows program meets no POSIX job control";
        start({.input_file = "/dev/null", .in_background = true});
        session->wait_until_stopped();
        EXPECT_TRUE(same_settings(before, session->settings())) << "the terminal changed from the background";
        // The message asks for a key, so it shows once the key can be taken.
        EXPECT_EQ(screen_text(session->shown_so_far()), prompt_shown) << "shown from the background";
    }
};

// What kill %1, and timeout at its time, send.
TEST_F(in_background, sigterm_and_sigcont_end_the_program_by_sigterm)
{
    session->send_signal(SIGTERM);
    session->send_signal(SIGCONT);
    const int status = session->wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
}

TEST_F(in_background, brought_to_the_foreground_waits_for_one_unechoed_key)
{
    session->bring_to_foreground();
    session->wait_until_keys_are_read_raw();
    EXPECT_TRUE(session->running());
    session->type("k");
    expect_clean_end();
    EXPECT_EQ(screen_text(session->shown()), screen_text(shown_dialogue("", "")));
}

// The terminal hangs up while the program, stopped from the background, is
// in the midst of the change of settings: continued, it finds a terminal
// that refuses the change, and ends as SIGHUP would.
TEST_F(in_background, a_hang_up_in_the_midst_of_the_change_ends_the_program_by_sighup)
{
    session->hang_up();
    session->send_signal(SIGCONT);
    const int status = session->wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "wait status " << status;
}

// Started in the background while the shell's line editor has the terminal
// (no line mode, no echo), the program meets the editor's settings there;
// the shell puts its own back before fg gives the program the terminal, and
// those are the settings the program puts back.
TEST_F(at_console, started_in_the_background_puts_back_the_settings_of_the_foreground)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX job control";
    start({.input_file = "/dev/null", .in_background = true, .users_settings = [](termios& editors) {
               editors.c_lflag &= ~static_cast<tcflag_t>(ICANON | ECHO);
               editors.c_iflag &= ~static_cast<tcflag_t>(ICRNL);
           }});
    session->wait_until_stopped();
    termios shells = before;
    shells.c_lflag |= ICANON | ECHO;
    shells.c_iflag |= ICRNL;
    session->set_settings(shells);
    session->bring_to_foreground();
    session->wait_until_keys_are_read_raw();
    session->type("k");
    EXPECT_TRUE(exited_with_zero(session->wait_status()));
    EXPECT_TRUE(same_settings(shells, session->settings())) << "the line editor's settings were put back";
}

struct sigttou_case {
    const char* what;
    console_options options;
};

void PrintTo(const sigttou_case& c, std::ostream* out) { *out << c.what; }

class sigttou_held_back : public at_console, public testing::WithParamInterface<sigttou_case> { };

// A caller that ignores or blocks SIGTTOU would let a background job change
// the terminal under the foreground job: the program leaves it alone.
TEST_P(sigttou_held_back, in_the_background_the_program_leaves_the_terminal_alone_and_ends)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX job control";
    start(GetParam().options);
    read_until(closing_shown);
    const int status = session->wait_status();
    EXPECT_TRUE(exited_with_zero(status));
    EXPECT_TRUE(same_settings(before, session->settings())) << "the terminal changed from the background";
}

INSTANTIATE_TEST_SUITE_P(callers, sigttou_held_back,
    testing::Values(sigttou_case{"ignored",
                        {.input_file = "/dev/null", .ignored_signal = SIGTTOU, .in_background = true}},
        sigttou_case{
            "blocked", {.input_file = "/dev/null", .blocked_signal = SIGTTOU, .in_background = true}}));

// Races of a few microseconds, held open by what is preloaded into the
// program at the moment each is about.
class race_held_open : public at_console {
protected:
    void SetUp() override
    {
        if (tested.windows)
            GTEST_SKIP() << "a Windows program meets no POSIX job control";
        if (!is_linked_dynamically(tested.command.back()))
            GTEST_SKIP() << cannot_preload;
    }
};

// The foreground job changes the settings right after the program, a
// background job whose caller ignores or blocks SIGTTOU, has read them:
// setting what it read, even unchanged, would undo that change.
TEST_F(race_held_open, the_foreground_jobs_change_stays_when_sigttou_is_held_back)
{
    for (const sigttou_case& held_back : {sigttou_case{"ignored", {.ignored_signal = SIGTTOU}},
             sigttou_case{"blocked", {.blocked_signal = SIGTTOU}}}) {
        SCOPED_TRACE(held_back.what);
        console_options with = held_back.options;
        with.input_file = "/dev/null";
        with.in_background = true;
        with.environment = preloading("foreground_changes").environment;
        start(with);
        EXPECT_TRUE(exited_with_zero(session->wait_status()));
        termios changed = before;
        set_erase_to_backspace(changed);
        EXPECT_TRUE(same_settings(changed, session->settings())) << "the foreground job's change undone";
    }
}

// fg gives the program's job the terminal right after the program found
// itself in the background, before its SIGCONT comes: the change made as a
// background job goes through, and was not the raw one. The program takes
// the terminal raw before it waits.
TEST_F(race_held_open, fg_landing_during_the_change_leaves_no_echo_in_the_wait)
{
    console_options with = preloading("foreground_meanwhile");
    with.input_file = "/dev/null";
    with.in_background = true;
    start(with);
    read_until(closing_shown);
    session->wait_until_keys_are_read_raw();
    session->type("k");
    expect_clean_end();
}

// A SIGTSTP that comes the moment the handler of a SIGCONT starts is the
// later of the two: it stops the program, the terminal put back. The
// handlers block every signal, so neither runs inside the other.
TEST_F(race_held_open, sigtstp_as_the_sigcont_handler_starts_stops_the_program)
{
    answer("ab cd", preloading("stop_in_continue"));
    session->send_signal(SIGCONT);
    const int stopped_by = session->wait_until_stopped();
    EXPECT_EQ(stopped_by, SIGTSTP) << "the SIGTSTP taken for the earlier signal";
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal left raw while stopped";
    session->send_signal(SIGCONT);
    session->wait_until_keys_are_read_raw();
    session->type("k");
    expect_clean_end();
}

// A SIGCONT that comes as the program is about to stop itself after a
// SIGTSTP: stopping would throw it away and leave the program stopped. It
// goes on instead, and waits for its key raw again.
TEST_F(race_held_open, sigcont_as_the_program_stops_leaves_it_waiting)
{
    answer("ab cd", preloading("continue_as_it_stops"));
    session->send_signal(SIGTSTP);
    session->wait_until_signal_taken(SIGTSTP);
    session->wait_until_waiting_in_poll();
    session->wait_until_keys_are_read_raw();
    EXPECT_TRUE(session->running());
    session->type("k");
    expect_clean_end();
    expect_ab_cd_dialogue_shown();
}

// The shell has taken the terminal back while the program waits, its job now
// in the background. A signal that ends the program leaves the terminal to
// the shell: setting it from the background would stop every process of the
// job, the program among them.
struct taken_back_case {
    const char* what;
    int signal_number;
};

void PrintTo(const taken_back_case& c, std::ostream* out) { *out << c.what; }

class terminal_taken_back : public at_console, public testing::WithParamInterface<taken_back_case> { };

TEST_P(terminal_taken_back, a_signal_ends_the_program_and_stops_no_process_of_its_job)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX job control";
    answer("ab cd", {.job_of_two_processes = true});
    session->take_terminal_back();
    // The shell's own settings, neither those the program found nor its raw ones.
    termios shells = before;
    shells.c_cc[VERASE] = 0x08;
    session->set_settings(shells);
    session->send_signal(GetParam().signal_number);
    const int status = session->wait_until_ended_or_stopped();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam().signal_number)
        << "wait status " << status;
    EXPECT_FALSE(session->second_process_stopped()) << "the job's other process was stopped";
    EXPECT_TRUE(same_settings(shells, session->settings())) << "the program changed the shell's settings";
}

INSTANTIATE_TEST_SUITE_P(signals, terminal_taken_back,
    testing::Values(taken_back_case{"SIGTERM", SIGTERM}, taken_back_case{"SIGSEGV, a fault", SIGSEGV}));

// A signal that comes while the key is being taken: the key has ended the
// wait, yet the signal still ends the program by the caller's disposition,
// not by a handler whose note nobody reads any more. Read from the
// background, the key stops the program (SIGTTIN) in the midst of taking it,
// where it holds signals back; the SIGTERM sent then is pending as the wait
// ends.
TEST_F(at_console, a_sigterm_pending_as_the_key_is_taken_ends_the_program)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX job control";
    answer("ab cd");
    session->take_terminal_back();
    session->type("k");
    session->wait_until_stopped();
    session->send_signal(SIGTERM);
    session->bring_to_foreground();
    const int status = session->wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
}

// A fault of the program at any moment of the wait, from the change of the
// terminal's settings to their restore, leaves them exactly as they were. The
// fault signal is sent at the moments the test can see: echo going off, and
// the key leaving the terminal's queue.
class fault_during_the_wait : public at_console, public testing::WithParamInterface<int> {
protected:
    void SetUp() override
    {
        if (tested.windows)
            GTEST_SKIP() << "a Windows program meets no POSIX signals";
    }

    void expect_terminal_as_it_was(const std::string& when)
    {
        const int status = session->wait_status();
        const int fault = GetParam();
        EXPECT_TRUE(exited_with_zero(status) || (WIFSIGNALED(status) && WTERMSIG(status) == fault))
            << "wait status " << status << ", the signal sent " << when;
        EXPECT_TRUE(same_settings(before, session->settings()))
            << "terminal left changed, the signal sent " << when;
    }
};

// What the preloaded library is asked for, to make each fault itself.
const char* preloaded_fault(int signal_number)
{
    static constexpr std::pair<int, const char*> made_by[] = {
        {SIGSEGV, "segv"},
        {SIGABRT, "abort"},
        {SIGILL, "ill"},
    };
    for (const auto& [fault, what] : made_by) {
        if (fault == signal_number)
            return what;
    }
    throw std::invalid_argument("no preloaded fault makes signal " + std::to_string(signal_number));
}

// qemu at times loses a signal that comes while the program changes the
// terminal's settings or its own signal handling.
constexpr const char* qemu_loses_signals_then
    = "qemu at times ends a program by SIGSEGV, without running its handler, when a signal comes as "
      "the settings change or are put back: a tiny program that puts them back in its handler is "
      "left raw in some runs under qemu, never natively";

TEST_P(fault_during_the_wait, right_as_the_settings_change_leaves_the_terminal_as_it_was)
{
    if (tested.under_qemu)
        GTEST_SKIP() << qemu_loses_signals_then;
    // Echo going off is all the test sees of the change; the few
    // microseconds after it, until the program knows the settings it set,
    // are where a fault's restore could go wrong. How soon after echo goes
    // off the signal lands depends on how the two processes are scheduled,
    // so each try lands at another moment there: 200 tries spread them.
    for (int attempt = 0; attempt < 200 && !HasFailure(); ++attempt) {
        start({.input_file = line_file()});
        while ((session->settings().c_lflag & ECHO) != 0 && session->running()) { }
        session->send_signal(GetParam());
        expect_terminal_as_it_was("as echo went off");
    }
}

// A fault of the program itself, not sent by another: it comes while the
// signals the wait notes are held back.
TEST_P(fault_during_the_wait, of_the_program_itself_leaves_the_terminal_as_it_was)
{
    if (!is_linked_dynamically(tested.command.back()))
        GTEST_SKIP() << cannot_preload;
    wait_with_line_from_file(preloading(preloaded_fault(GetParam())));
    const int status = session->wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << "wait status " << status;
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal left changed by the fault";
}

// The key taken from the terminal's queue is the moment the wait ends and the
// restore begins.
TEST_P(fault_during_the_wait, right_as_the_key_is_taken_leaves_the_terminal_as_it_was)
{
    if (tested.under_qemu)
        GTEST_SKIP() << qemu_loses_signals_then;
    // The key leaving the terminal's queue is all the test sees; the read
    // returning and the settings put back follow within microseconds. The
    // signal is sent 0 to 7 us after the test sees the key taken, 25 tries
    // at each offset, since scheduling moves each try by as much again:
    // together the tries land before, within and after the restore.
    for (int attempt = 0; attempt < 200 && !HasFailure(); ++attempt) {
        const auto offset = std::chrono::microseconds(attempt % 8);
        wait_with_line_from_file({});
        session->type("k");
        for (bool arrived = false; session->running();) {
            const bool queued = session->typed_unread() > 0;
            if (arrived && !queued)
                break;
            arrived = arrived || queued;
        }
        spin_for(offset);
        session->send_signal(GetParam());
        expect_terminal_as_it_was(std::to_string(offset.count()) + " us after the key was taken");
    }
}

INSTANTIATE_TEST_SUITE_P(
    faults, fault_during_the_wait, testing::Values(SIGSEGV, SIGABRT, SIGILL), signal_name);

struct typed_line_case {
    const char* what;
    std::string line;
    std::string echoed;
};

void PrintTo(const typed_line_case& c, std::ostream* out) { *out << c.what; }

std::string pairs_of(char byte, std::size_t count)
{
    std::string pairs;
    for (std::size_t i = 0; i < count; ++i)
        pairs += {byte, ' '};
    return pairs;
}

class typed_with_a_key : public at_console, public testing::WithParamInterface<typed_line_case> { };

// Under stty -icanon a read of the terminal takes all that has been typed:
// the line is read up to its end and no further, whatever its length, so
// that a key typed with it ends the wait, and what follows the key is the
// shell's.
TEST_P(typed_with_a_key, under_stty_icanon_the_line_is_read_to_its_end_and_the_key_ends_the_wait)
{
    if (tested.windows)
        GTEST_SKIP() << "wine's console does not follow the terminal's settings";
    start_and_read_prompt({.local_flags_cleared = ICANON});
    session->type(GetParam().line + "\rkecho TYPEAHEAD\r");
    EXPECT_TRUE(exited_with_zero(session->wait_status()));
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
    EXPECT_EQ(session->unread_input(1), "echo TYPEAHEAD\n");
    EXPECT_NE(session->shown().find("\r\n" + GetParam().echoed + "\r\n"
                  + std::string(dialogue_texts::closing_message) + "\r\n"),
        std::string::npos)
        << session->shown();
}

INSTANTIATE_TEST_SUITE_P(lines, typed_with_a_key,
    testing::Values(typed_line_case{"ab cd", "ab cd", "b   d "},
        typed_line_case{"83 bytes", std::string(83, 'b'), pairs_of('b', 83)},
        typed_line_case{"84 bytes", std::string(83, 'b') + "d", pairs_of('b', 83)}));

struct user_settings_case {
    const char* what;
    void (*change)(termios&);
    std::string key;
    // Typed with the key, so that the terminal takes it in under the
    // settings of the wait: what the shell is then left is what the user's
    // own settings make of it.
    std::string typed_after;
    std::string left_for_the_shell;
};

void PrintTo(const user_settings_case& c, std::ostream* out) { *out << c.what; }

class with_user_settings : public at_console, public testing::WithParamInterface<user_settings_case> { };

// The key ends the wait whole, whatever the user set for typed lines, and
// every setting comes back as it was.
TEST_P(with_user_settings, the_key_ends_the_wait_and_the_settings_come_back)
{
    if (tested.windows)
        GTEST_SKIP() << "wine's console does not follow the terminal's settings";
    wait_with_line_from_file({.users_settings = GetParam().change});
    session->type(GetParam().key + GetParam().typed_after);
    EXPECT_TRUE(exited_with_zero(session->wait_status()));
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
    EXPECT_EQ(session->unread_input(GetParam().left_for_the_shell.size()), GetParam().left_for_the_shell);
}

INSTANTIATE_TEST_SUITE_P(settings, with_user_settings,
    testing::Values(user_settings_case{"igncr, Enter", [](termios& users) { users.c_iflag |= IGNCR; }, "\r"},
        user_settings_case{
            "istrip, two-byte character", [](termios& users) { users.c_iflag |= ISTRIP; }, "\xC3\xA9"},
        user_settings_case{"parmrk, byte 0xFF", [](termios& users) { users.c_iflag |= PARMRK; }, "\xFF"},
        user_settings_case{"inlcr, a line typed after the key",
            [](termios& users) { users.c_iflag |= INLCR; }, "k", "echo TYPEAHEAD\n", "echo TYPEAHEAD\r"},
        user_settings_case{"all of these and inpck, two-byte character",
            [](termios& users) { users.c_iflag |= IGNCR | ISTRIP | PARMRK | INLCR | INPCK; }, "\xC3\xA9"},
        // With IEXTEN on, the terminal would map F1's "O" and "P" to lower case.
        user_settings_case{"iuclc, F1", [](termios& users) { users.c_iflag |= IUCLC; }, "\x1bOP"},
        user_settings_case{"min 0", [](termios& users) { users.c_cc[VMIN] = 0; }, "k"},
        user_settings_case{"time 5", [](termios& users) { users.c_cc[VTIME] = 5; }, "k"},
        user_settings_case{"-icanon min 0 time 5",
            [](termios& users) {
                users.c_lflag &= ~static_cast<tcflag_t>(ICANON);
                users.c_cc[VMIN] = 0;
                users.c_cc[VTIME] = 5;
            },
            "k"}));

// Keys that keep coming: a paste of Escapes, a key held down. The terminal
// keeps line editing off (-icanon), as some users set it, so that every byte
// the program did not take can be counted afterwards.
class keys_keep_coming : public at_console {
protected:
    void SetUp() override
    {
        if (tested.windows)
            GTEST_SKIP() << "wine's console reads everything the terminal has into its own input buffer";
        wait_with_line_from_file({.local_flags_cleared = ICANON});
    }

    // Ends with status 0, the terminal as it was; how many bytes of `typed`
    // the program took, when it took no more than `most`.
    std::size_t bytes_taken(std::size_t typed, std::size_t most)
    {
        EXPECT_TRUE(exited_with_zero(session->wait_status()));
        EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
        return typed - session->unread_input(typed > most ? typed - most : 0).size();
    }
};

TEST_F(keys_keep_coming, a_flood_of_escapes_ends_the_wait_on_its_first_key)
{
    // The longest key taken, as the README and the manual page promise.
    constexpr std::size_t longest_key = 32;
    const std::size_t typed = session->type_while_running(std::string(200'000, '\x1b'));
    EXPECT_LE(bytes_taken(typed, longest_key), longest_key);
}

// A key held down repeats after a delay (a quarter of a second here, the
// shortest desktops use), then some 33 times a second. A lone Escape is known
// by the 0.1 s pause after it, so the wait ends before the first repeat, with
// one byte taken; a program slow to read that byte on a busy machine takes
// more, so it has three tries.
TEST_F(keys_keep_coming, escape_held_down_ends_the_wait_before_the_key_repeats)
{
    std::vector<std::size_t> taken;
    for (int attempt = 1; attempt <= 3 && (taken.empty() || taken.back() > 1); ++attempt) {
        if (attempt > 1)
            SetUp();
        std::size_t typed = 0;
        for (int press = 0; press < 20 && session->running(); ++press) {
            session->type("\x1b");
            ++typed;
            pause_for(press == 0 ? 250 : 30);
        }
        taken.push_back(bytes_taken(typed, 3));
    }
    EXPECT_EQ(taken.back(), 1U) << "bytes taken in each try: " << testing::PrintToString(taken)
                                << "; the wait did not end within a quarter of a second of the first Escape";
}

struct hang_up_case {
    const char* what;
    int ignored_signal;
};

void PrintTo(const hang_up_case& c, std::ostream* out) { *out << c.what; }

class terminal_hangs_up : public at_console, public testing::WithParamInterface<hang_up_case> { };

// The terminal's window is closed or its line drops during the wait.
TEST_P(terminal_hangs_up, during_the_wait_and_the_program_ends_at_once)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX signals";
    answer("ab cd", {.ignored_signal = GetParam().ignored_signal});
    session->hang_up();
    const int status = session->wait_status();
    if (GetParam().ignored_signal == SIGHUP)
        EXPECT_TRUE(exited_with_zero(status));
    else
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGHUP) << "wait status " << status;
    // A terminal that has hung up reads as ended for ever; a program that
    // keeps reading it spins.
    EXPECT_LT(session->processor_time(), std::chrono::milliseconds(500));
}

INSTANTIATE_TEST_SUITE_P(callers, terminal_hangs_up,
    testing::Values(hang_up_case{"SIGHUP at its default", 0}, hang_up_case{"under nohup", SIGHUP}));

// Under stty -icanon min 0 a read returns nothing before the hang-up too, so
// only the hang-up itself tells that the line will never come: under nohup
// the line ends there, empty, and the program ends without spinning.
TEST_F(at_console, hangs_up_while_the_line_is_awaited_and_the_program_ends_at_once)
{
    if (tested.windows)
        GTEST_SKIP() << "wine's console does not follow the terminal's settings";
    start_and_read_prompt({.ignored_signal = SIGHUP, .users_settings = set_minimum_zero});
    session->wait_until_waiting_in_poll();
    session->hang_up();
    EXPECT_TRUE(exited_with_zero(session->wait_status()));
    EXPECT_LT(session->processor_time(), std::chrono::milliseconds(500));
}

struct leader_gone_case {
    const char* what;
    console_options options;
};

void PrintTo(const leader_gone_case& c, std::ostream* out) { *out << c.what; }

class session_leader_exits : public at_console, public testing::WithParamInterface<leader_gone_case> { };

// The shell exits while the program waits, or while it is stopped in the
// background: the terminal is no longer the program's controlling one, and
// has no foreground job. The program ends, by the SIGHUP that comes then or
// after the key typed next, and leaves the terminal as it found it; stopped
// in the background, it is continued and ends instead of asking for the
// terminal for ever.
TEST_P(session_leader_exits, the_program_ends_and_leaves_the_terminal_as_it_was)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX job control";
    console_options with = GetParam().options;
    with.input_file = with.in_background ? "/dev/null" : line_file();
    start(with);
    if (with.in_background)
        session->wait_until_stopped();
    else
        session->wait_until_keys_are_read_raw();
    session->end_session_leader();
    session->type("k");
    session->wait_until_gone();
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
}

INSTANTIATE_TEST_SUITE_P(callers, session_leader_exits,
    testing::Values(leader_gone_case{"during the wait, SIGHUP at its default", {}},
        leader_gone_case{"during the wait, under nohup", {.ignored_signal = SIGHUP}},
        leader_gone_case{
            "stopped in the background, under nohup", {.ignored_signal = SIGHUP, .in_background = true}}));

} // namespace

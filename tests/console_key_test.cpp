// The whole program at a terminal, the way a person meets it: what the
// console shows, the wait for one key, and the terminal left as it was.

#include "child_process.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <fstream>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace {

constexpr const char* closing_message = "Press any key ...";

void pause_for(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

class at_console : public testing::Test {
protected:
    void start(const console_options& with = {})
    {
        options = with;
        session = std::make_unique<console_session>(options);
        before = session->settings();
    }

    // What the program writes goes to the screen, or to the pipe when its
    // standard output is one.
    bool written(std::string_view text)
    {
        return options.output_to_pipe ? session->output_holds(text) : session->shows(text);
    }

    void read_until(std::string_view text)
    {
        if (options.output_to_pipe)
            session->read_output_until(text);
        else
            session->read_until(text);
    }

    // Wine has, rarely, ended the program at once with nothing shown, before
    // anything was typed: a start that says nothing of the program, so under
    // wine it is tried again.
    void start_and_read_prompt(const console_options& with = {})
    {
        start(with);
        for (int retries = 2; tested.windows && retries > 0; --retries) {
            if (written("Input string:") || !session->shown().empty())
                break;
            std::printf(
                "wine ended the program at once (wait status %d), with nothing shown; starting it again\n",
                session->wait_status());
            start(with);
        }
        read_until("Input string:");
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
        read_until(closing_message);
        session->wait_until_keys_are_read_raw();
    }

    // After the key: the program has ended with status 0, left the terminal
    // as it found it and left nothing of the key unread.
    void expect_clean_end()
    {
        EXPECT_TRUE(exited_with_zero(session->wait_status()));
        EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
        EXPECT_EQ(session->unread_input(), "") << "bytes left over for the shell";
    }

    // The console shows the dialogue for the line "ab cd", and nothing of the key.
    void expect_ab_cd_dialogue_shown()
    {
        EXPECT_EQ(screen_text(session->shown()), "Input string:\nab cd\nb   d\nPress any key ...");
        if (!tested.windows) {
            EXPECT_EQ(session->shown(), "Input string: \r\nab cd\r\nb   d \r\nPress any key ... \r\n");
        }
    }

    console_options options;
    std::unique_ptr<console_session> session;
    termios before{};
};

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
    EXPECT_NE(screen_text(session->shown()).find("\n" + echoed + "\n" + closing_message), std::string::npos)
        << session->shown();
    EXPECT_TRUE(session->running());
    session->type("k");
    expect_clean_end();
}

TEST_F(at_console, takes_the_key_from_the_terminal_when_standard_input_is_a_file)
{
    if (tested.windows)
        GTEST_SKIP()
            << "wine gives a program a console keyboard only when its standard input is the terminal";
    char path[] = "/tmp/even_echo_input_XXXXXX";
    const int file = mkstemp(path);
    ASSERT_GE(file, 0);
    close(file);
    std::ofstream(path) << "ab cd\n";
    start({.input_file = path});
    read_until(closing_message);
    session->wait_until_keys_are_read_raw();
    unlink(path);
    session->type("k");
    expect_clean_end();
    EXPECT_EQ(session->shown(), "Input string: \r\nb   d \r\nPress any key ... \r\n");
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

struct key_case {
    const char* what;
    std::string bytes;
    bool wine_passes_it_on = true;
};

void PrintTo(const key_case& c, std::ostream* out) { *out << c.what; }

class key_press : public at_console, public testing::WithParamInterface<key_case> {
protected:
    void SetUp() override
    {
        if (tested.windows && !GetParam().wine_passes_it_on)
            GTEST_SKIP() << "wine's console does not pass this key on from a terminal";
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
        // by the pause after it, which must be short.
        session->type(GetParam().bytes);
        pause_for(500);
        EXPECT_FALSE(session->running()) << "a lone Escape did not end the wait within half a second";
    } else {
        session->type(GetParam().bytes + typeahead);
    }
    EXPECT_TRUE(exited_with_zero(session->wait_status()));
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
    EXPECT_EQ(session->unread_input(), is_lone_escape() ? "" : "echo TYPEAHEAD\n");
    expect_ab_cd_dialogue_shown();
}

// Over a slow link the bytes of one key come apart.
TEST_P(key_press, is_taken_whole_when_its_bytes_come_a_few_milliseconds_apart)
{
    if (tested.windows)
        GTEST_SKIP() << "wine's console turns a terminal's bytes into key events as they come, so a key "
                        "whose bytes come apart is several keys there";
    answer("ab cd");
    for (const char byte : GetParam().bytes) {
        session->type({&byte, 1});
        pause_for(5);
    }
    expect_clean_end();
    expect_ab_cd_dialogue_shown();
}

INSTANTIATE_TEST_SUITE_P(keys, key_press,
    testing::Values(key_case{"letter", "k"}, key_case{"Enter", "\r"}, key_case{"Escape", "\x1b", false},
        key_case{"arrow up", "\x1b[A"}, key_case{"F1", "\x1bOP", false}, key_case{"F5", "\x1b[15~", false},
        key_case{"Alt+x", "\x1bx"}, key_case{"Alt+arrow up", "\x1b\x1b[A"},
        key_case{"two-byte character", "\xC3\xA9"}, key_case{"three-byte character", "\xE2\x82\xAC"},
        key_case{"four-byte character", "\xF0\x9F\x98\x80"}, key_case{"Ctrl+C", "\x03"},
        key_case{"Ctrl+Z", "\x1a", false}, key_case{"Ctrl+backslash", "\x1c"}, key_case{"Ctrl+S", "\x13"},
        key_case{"Ctrl+D", "\x04"}));

class ending_signal : public at_console, public testing::WithParamInterface<int> { };

TEST_P(ending_signal, during_the_wait_restores_the_terminal)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX signals";
    answer("ab cd");
    session->send_signal(GetParam());
    const int status = session->wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == GetParam()) << "wait status " << status;
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal left raw";
}

INSTANTIATE_TEST_SUITE_P(signals, ending_signal, testing::Values(SIGTERM, SIGHUP, SIGINT, SIGQUIT));

TEST_F(at_console, keeps_waiting_through_a_signal_the_caller_ignores)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX signals";
    answer("ab cd", {.ignored_signal = SIGHUP});
    session->send_signal(SIGHUP);
    pause_for(300);
    EXPECT_TRUE(session->running()) << "an ignored SIGHUP ended the program";
    session->type("k");
    expect_clean_end();
    expect_ab_cd_dialogue_shown();
}

struct stop_case {
    const char* what;
    int stop_signal;
    // SIGSTOP cannot be caught, so the terminal stays raw; a shell then
    // resets it before it reads its next command.
    bool shell_resets_terminal;
};

void PrintTo(const stop_case& c, std::ostream* out) { *out << c.what; }

class stopped_and_continued : public at_console, public testing::WithParamInterface<stop_case> { };

TEST_P(stopped_and_continued, the_program_still_waits_for_one_unechoed_key)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program meets no POSIX signals";
    answer("ab cd");
    session->send_signal(GetParam().stop_signal);
    session->wait_until_stopped();
    if (GetParam().shell_resets_terminal)
        session->set_settings(before);
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal left raw while stopped";
    session->send_signal(SIGCONT);
    session->wait_until_keys_are_read_raw();
    EXPECT_TRUE(session->running());
    session->type("k");
    expect_clean_end();
    expect_ab_cd_dialogue_shown();
}

INSTANTIATE_TEST_SUITE_P(signals, stopped_and_continued,
    testing::Values(
        stop_case{"SIGTSTP", SIGTSTP, false}, stop_case{"SIGSTOP and a terminal reset", SIGSTOP, true}));

} // namespace

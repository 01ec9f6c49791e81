// The dialogue at a terminal and the wait for its key. The cases of
// `at_console` and `key_press` run on every build, the Windows builds under
// wine too; the rest read keys from the terminal itself, as only a POSIX
// program does.

#include "at_console.h"

#include <gtest/gtest.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

using std::chrono::steady_clock;

// Types `key` a byte at a time, `gap_ms` apart, as over a slow link; returns
// how long the typing took, which a busy machine stretches.
steady_clock::duration type_bytes_apart(console_session& session, std::string_view key, int gap_ms)
{
    const auto first = steady_clock::now();
    for (std::size_t i = 0; i < key.size(); ++i) {
        if (i > 0)
            pause_for(gap_ms);
        session.type(key.substr(i, 1));
    }
    return steady_clock::now() - first;
}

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

// Why a key typed at a terminal never reaches the Windows build under wine.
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

// One key a line, so that a new row changes one line.
// clang-format off
const key_case keys[] = {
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
    key_case{"rxvt Shift+Insert", "\x1b[2$"},
};
// clang-format on

class key_press : public at_console, public testing::WithParamInterface<key_case> {
protected:
    void SetUp() override
    {
        if (tested.windows && GetParam().not_a_key_under_wine != nullptr)
            GTEST_SKIP() << GetParam().not_a_key_under_wine;
    }
};

TEST_P(key_press, is_taken_whole_unechoed_and_ends_the_program)
{
    answer("ab cd");
    session->type(GetParam().bytes);
    expect_clean_end();
    expect_ab_cd_dialogue_shown();
}

INSTANTIATE_TEST_SUITE_P(keys, key_press, testing::ValuesIn(keys));

// The same keys, read from the terminal itself: under wine, its console
// reads all the terminal has at once, and turns the bytes into key events as
// they come.
class key_read_from_the_terminal : public at_posix_terminal, public testing::WithParamInterface<key_case> {
protected:
    bool is_lone_escape() const { return GetParam().bytes == "\x1b"; }
};

// Whatever is typed after the key, by a fast typist or a paste, is the
// shell's: the program reads only the key's own bytes.
TEST_P(key_read_from_the_terminal, leaves_what_is_typed_after_it_for_the_next_reader)
{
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
TEST_P(key_read_from_the_terminal, is_taken_whole_when_its_bytes_come_a_few_milliseconds_apart)
{
    constexpr auto budget = std::chrono::milliseconds(50);
    auto typed_in = steady_clock::duration::max();
    for (int attempt = 1; attempt <= 3 && typed_in > budget; ++attempt) {
        answer("ab cd");
        typed_in = type_bytes_apart(*session, GetParam().bytes, 5);
    }
    if (typed_in > budget)
        GTEST_SKIP() << "not measured: three tries took more than " << budget.count()
                     << " ms to type the key's bytes 5 ms apart";
    expect_clean_end();
    expect_ab_cd_dialogue_shown();
}

INSTANTIATE_TEST_SUITE_P(keys, key_read_from_the_terminal, testing::ValuesIn(keys));

// All of a key's bytes must come within 0.1 s of its first: a key held back
// longer is cut there, and the rest of it goes to the shell. Its last byte
// comes half a second late, so that a program slow to read the first on a
// busy machine still has the time to cut it.
TEST_F(at_posix_terminal, cuts_a_key_whose_bytes_come_later_than_a_tenth_of_a_second_after_its_first)
{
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
TEST_F(at_posix_terminal, cuts_a_key_whose_bytes_come_over_more_than_a_tenth_of_a_second)
{
    answer("ab cd");
    const std::string f5 = "\x1b[15~";
    type_bytes_apart(*session, f5, 80);
    EXPECT_TRUE(exited_with_zero(session->wait_status()));
    const std::string left = session->unread_input(1);
    EXPECT_TRUE(!left.empty() && f5.ends_with(left)) << "left for the shell: \"" << left << "\"";
}

// The key's time runs from its first byte, however long the wait waited for
// it: F5 typed a byte every 5 ms, a while after the wait began, is whole.
TEST_F(at_posix_terminal, takes_a_key_whole_whose_first_byte_comes_long_after_the_wait_began)
{
    answer("ab cd");
    pause_for(300);
    if (type_bytes_apart(*session, "\x1b[15~", 5) > std::chrono::milliseconds(50))
        GTEST_SKIP() << "not measured: typing the key's bytes 5 ms apart took more than 50 ms";
    expect_clean_end();
}

// A key pressed the moment the closing message shows, as scripts and quick
// typists press it, is not echoed: the keyboard is taken before the message.
TEST_F(at_posix_terminal, a_key_pressed_as_the_closing_message_shows_is_not_echoed)
{
    for (int run = 0; run < 20 && !HasFailure(); ++run) {
        start_and_read_prompt();
        session->type("ab cd\r");
        read_until(closing_shown);
        session->type("k");
        expect_clean_end();
        expect_ab_cd_dialogue_shown();
    }
}

// Keys that keep coming: a paste of Escapes, a key held down. The terminal
// keeps line editing off (-icanon), as some users set it, so that every byte
// the program did not take can be counted afterwards.
class keys_keep_coming : public at_posix_terminal {
protected:
    void SetUp() override
    {
        at_posix_terminal::SetUp();
        if (!IsSkipped())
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
    // The longest key taken, as the manual page promises.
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

} // namespace

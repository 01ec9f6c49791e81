// The terminal itself, as only a POSIX program meets it: the line read from
// a file or under the user's settings, the standard descriptors, settings
// that the wait must not keep, hang-ups, another reader of the terminal.

#include "at_console.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace {

class line_from_a_file : public at_posix_terminal, public testing::WithParamInterface<bool> { };

// Left non-blocking or not, a file reads as it is, and keeps its flags.
TEST_P(line_from_a_file, the_key_comes_from_the_terminal)
{
    wait_with_line_from_file({.input_nonblocking = GetParam()});
    EXPECT_EQ(session->descriptor_flags(0) & O_NONBLOCK, GetParam() ? O_NONBLOCK : 0)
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

class standard_descriptor_closed : public at_posix_terminal,
                                   public testing::WithParamInterface<closed_descriptor_case> { };

// A standard descriptor the caller closed stays closed: the terminal opened
// for the key does not take its place, so what is written to a closed
// standard output fails instead of showing, and the program still ends with
// status 0. The line comes from a file, unless standard input is closed.
TEST_P(standard_descriptor_closed, stays_closed_and_the_terminal_shows_only_what_it_should)
{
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
TEST_F(at_posix_terminal, reads_a_line_from_a_file_in_large_blocks)
{
    start({.input_file = file_holding(std::string(4 << 20, 'b') + "\n")});
    read_until(closing_shown);
    session->wait_until_keys_are_read_raw();
    // 32 reads of 128 KiB for the line; a launcher such as qemu reads a few more of its own.
    EXPECT_LT(session->read_calls(), 200) << "read calls for a line of 4 MiB";
    session->type("k");
    expect_clean_end();
}

struct line_state_case {
    const char* what;
    console_options options;
};

void PrintTo(const line_state_case& c, std::ostream* out) { *out << c.what; }

class terminal_state : public at_posix_terminal, public testing::WithParamInterface<line_state_case> { };

// A terminal that returns from a read with nothing typed (stty -icanon min
// 0, with or without a timer), or left non-blocking by an earlier program,
// still has its line read: nothing of it is taken for the key or left for
// the shell, and the terminal's flags stay the caller's. The line is typed
// once the program waits in poll, after the reads that return by themselves.
TEST_P(terminal_state, the_line_is_waited_for_and_none_of_it_reaches_the_shell)
{
    start_and_read_prompt(GetParam().options);
    session->wait_until_waiting_in_poll();
    session->type("ab cd\r");
    read_until(closing_shown);
    session->wait_until_keys_are_read_raw();
    EXPECT_EQ(
        session->descriptor_flags(0) & O_NONBLOCK, GetParam().options.input_nonblocking ? O_NONBLOCK : 0)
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

enum class full_output { pipe, stopped_terminal, terminal_queue };
enum class blocked_at { prompt, echo, closing_message };

struct full_output_case {
    const char* what;
    full_output output;
    blocked_at where;
};

void PrintTo(const full_output_case& c, std::ostream* out) { *out << c.what; }

class output_left_non_blocking : public at_posix_terminal,
                                 public testing::WithParamInterface<full_output_case> {
protected:
    // Starts the program with its standard output left non-blocking, so
    // that its write of the text at `where` is refused: a pipe with room for
    // what comes before it, the terminal with its output stopped (Ctrl+S)
    // once what comes before it is out, or the terminal's output queue full
    // from the start, as behind a reader that is slow. Returns what is typed.
    std::string start_so_that_it_waits_at(blocked_at where)
    {
        if (GetParam().output == full_output::terminal_queue) {
            start({.input_file = line_file(), .output_nonblocking = true, .output_queue_full = true});
            return "";
        }
        if (GetParam().output == full_output::pipe) {
            // The prompt's line takes 15 bytes, the echo 6.
            const int room = where == blocked_at::prompt ? 0 : where == blocked_at::echo ? 15 + 4 : 15 + 6;
            start({.input_file = line_file(),
                .output_to_pipe = true,
                .output_room = room,
                .output_nonblocking = true});
            return "";
        }
        if (where == blocked_at::prompt) {
            start({.input_file = line_file(), .output_nonblocking = true, .output_stopped = true});
            return "";
        }
        if (where == blocked_at::echo) {
            // The terminal is standard input too, left non-blocking with its output.
            start_and_read_prompt({.output_nonblocking = true});
            session->wait_until_waiting_in_poll();
            const long reads_before = session->read_calls();
            session->stop_output();
            session->type("ab cd\r");
            // The line is read byte by byte, all of it there when the first
            // byte is: then the poll seen next is the output's.
            session->wait_until_read_calls_reach(reads_before + 6);
            return "ab cd";
        }
        // Stopped from the background as it takes the terminal, the program
        // writes the closing message once brought to the foreground.
        start({.input_file = line_file(), .in_background = true, .output_nonblocking = true});
        session->wait_until_stopped();
        session->stop_output();
        session->bring_to_foreground();
        return "";
    }
};

// Standard output left non-blocking by an earlier program, or by a parent
// such as node: a write the output cannot take yet fails at once. The
// program waits until it can, keeps the descriptor's mode, and the whole
// dialogue comes once the output goes on.
TEST_P(output_left_non_blocking, is_waited_for_and_gets_the_whole_dialogue)
{
    const std::string typed = start_so_that_it_waits_at(GetParam().where);
    session->wait_until_blocked_in_write_or_poll();
    EXPECT_EQ(session->descriptor_flags(1) & O_NONBLOCK, O_NONBLOCK) << "standard output's mode changed";
    if (GetParam().output == full_output::stopped_terminal)
        session->resume_output();
    read_until(closing_shown); // a pipe or the queue, read here, takes the rest
    session->wait_until_keys_are_read_raw();
    session->type("k");
    expect_clean_end();
    if (GetParam().output == full_output::pipe) {
        EXPECT_TRUE(session->output().ends_with(expected_output("b   d "))) << session->output();
    } else {
        EXPECT_EQ(session->shown(), shown_dialogue(typed, "b   d "));
    }
}

INSTANTIATE_TEST_SUITE_P(outputs, output_left_non_blocking,
    testing::Values(full_output_case{"a full pipe, at the prompt", full_output::pipe, blocked_at::prompt},
        full_output_case{"a pipe nearly full, at the echo", full_output::pipe, blocked_at::echo},
        full_output_case{
            "a pipe nearly full, at the closing message", full_output::pipe, blocked_at::closing_message},
        full_output_case{
            "the terminal stopped, at the prompt", full_output::stopped_terminal, blocked_at::prompt},
        full_output_case{
            "the terminal stopped, at the echo", full_output::stopped_terminal, blocked_at::echo},
        full_output_case{"the terminal stopped, at the closing message", full_output::stopped_terminal,
            blocked_at::closing_message},
        full_output_case{"the terminal's output queue full, at the prompt", full_output::terminal_queue,
            blocked_at::prompt}));

struct typed_line_case {
    const char* what;
    std::string line;
    std::string echoed;
};

void PrintTo(const typed_line_case& c, std::ostream* out) { *out << c.what; }

class ended_by_ctrl_d : public at_posix_terminal, public testing::WithParamInterface<typed_line_case> { };

// In line mode Ctrl+D at the start of a line is the end of input: the read
// returns nothing, which is the end and not "nothing typed yet", so the
// line ends there and the key is waited for. After text, Ctrl+D only hands
// the text on, and the line goes on until a Ctrl+D at its start. The
// terminal echoes neither, so the echo follows the text typed on its line.
TEST_P(ended_by_ctrl_d, at_the_start_of_a_line_the_line_ends_and_the_key_is_waited_for)
{
    start_and_read_prompt();
    session->type(GetParam().line);
    read_until(closing_shown);
    session->wait_until_keys_are_read_raw();
    session->type("k");
    expect_clean_end();
    const std::string typed = GetParam().line.substr(0, GetParam().line.find('\x04'));
    EXPECT_EQ(session->shown(),
        std::string(dialogue_texts::prompt) + "\r\n" + typed + GetParam().echoed + "\r\n"
            + std::string(dialogue_texts::closing_message) + "\r\n");
}

INSTANTIATE_TEST_SUITE_P(lines, ended_by_ctrl_d,
    testing::Values(typed_line_case{"nothing typed", "\x04", ""},
        typed_line_case{"after text handed on by Ctrl+D", "ab cd\x04\x04", "b   d "}));

std::string pairs_of(char byte, std::size_t count)
{
    std::string pairs;
    for (std::size_t i = 0; i < count; ++i)
        pairs += {byte, ' '};
    return pairs;
}

class typed_with_a_key : public at_posix_terminal, public testing::WithParamInterface<typed_line_case> { };

// Under stty -icanon a read of the terminal takes all that has been typed:
// the line is read up to its end and no further, whatever its length, so
// that a key typed with it ends the wait, and what follows the key is the
// shell's.
TEST_P(typed_with_a_key, under_stty_icanon_the_line_is_read_to_its_end_and_the_key_ends_the_wait)
{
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

class with_user_settings : public at_posix_terminal,
                           public testing::WithParamInterface<user_settings_case> { };

// The key ends the wait whole, whatever the user set for typed lines, and
// every setting comes back as it was.
TEST_P(with_user_settings, the_key_ends_the_wait_and_the_settings_come_back)
{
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

struct hang_up_case {
    const char* what;
    int ignored_signal;
};

void PrintTo(const hang_up_case& c, std::ostream* out) { *out << c.what; }

class terminal_hangs_up : public at_posix_terminal, public testing::WithParamInterface<hang_up_case> { };

// The terminal's window is closed or its line drops during the wait.
TEST_P(terminal_hangs_up, during_the_wait_and_the_program_ends_at_once)
{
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
TEST_F(at_posix_terminal, hangs_up_while_the_line_is_awaited_and_the_program_ends_at_once)
{
    start_and_read_prompt({.ignored_signal = SIGHUP, .users_settings = set_minimum_zero});
    session->wait_until_waiting_in_poll();
    session->hang_up();
    EXPECT_TRUE(exited_with_zero(session->wait_status()));
    EXPECT_LT(session->processor_time(), std::chrono::milliseconds(500));
}

// Standard output, a terminal with little room left, takes 2 bytes of the
// prompt and then refuses a write: the program waits for room and writes the
// rest, so that the dialogue comes whole.
TEST_F(at_posix_terminal, a_text_the_output_takes_in_part_comes_whole)
{
    if (!is_linked_dynamically(tested.command.back()))
        GTEST_SKIP() << cannot_preload;
    answer("ab cd", preloading("write_cut_short"));
    session->type("k");
    expect_clean_end();
    expect_ab_cd_dialogue_shown();
}

// A terminal that keeps echo on, though it takes the other settings: the
// program does not wait with echo on, and puts back what changed.
TEST_F(at_posix_terminal, that_keeps_echo_on_is_not_waited_at)
{
    if (!is_linked_dynamically(tested.command.back()))
        GTEST_SKIP() << cannot_preload;
    console_options with = preloading("keeps_echo");
    with.input_file = line_file();
    start(with);
    EXPECT_TRUE(exited_with_zero(session->wait_status()));
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
    EXPECT_EQ(session->shown(), shown_dialogue("", "b   d "));
}

// Another reader of the terminal (cat /dev/tty alongside, as a pager would
// be) takes the byte the wait was woken for: the wait goes on, not taking
// the terminal for one that has hung up, and the next key ends it. That key
// is typed once the program has read again and waits.
TEST_F(at_posix_terminal, a_byte_another_reader_takes_first_does_not_end_the_wait)
{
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

} // namespace

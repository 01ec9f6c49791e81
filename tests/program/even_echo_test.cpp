// The whole program through pipes, with no terminal: exact output bytes and
// exit status.

#include "child_process.h"
#include "dialogue_texts.h"
#include "set_up_note.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstdio>
#include <fcntl.h>
#include <optional>
#include <span>
#include <string>

using namespace std::string_literals;

// Found by argument lookup, so beside the enumerations, outside the namespace below.
void PrintTo(input_kind kind, std::ostream* out)
{
    constexpr const char* names[] = {"pipe", "at its end", "closed", "unreadable"};
    *out << names[static_cast<int>(kind)];
}

void PrintTo(output_kind kind, std::ostream* out)
{
    constexpr const char* names[] = {"pipe", "closed", "a full device", "a pipe whose reader has gone"};
    *out << names[static_cast<int>(kind)];
}

namespace {

std::string pairs_of(char byte, std::size_t count)
{
    std::string pairs;
    for (std::size_t i = 0; i < count; ++i)
        pairs += {byte, ' '};
    return pairs;
}

struct line_case {
    const char* what;
    std::string input;
    std::string echoed;
    // Where the Windows build differs: its C runtime reads standard input as text.
    std::optional<std::string> echoed_on_windows = std::nullopt;
};

void PrintTo(const line_case& c, std::ostream* out) { *out << c.what; }

// Each case named by what it shows, so that a run can choose cases by name.
template <typename cases> std::string case_name(const testing::TestParamInfo<cases>& info)
{
    std::string name = info.param.what;
    for (char& c : name)
        c = std::isalnum(static_cast<unsigned char>(c)) != 0 ? c : '_';
    return name;
}

// Whether the program answers at all: its prompt and its closing message,
// whatever it echoes between them. With its twin at a terminal
// (dialogue_at_console) it is the set-up case of every other program case, so
// that a program that hangs, or a text the cases wait for and would never
// see, fails once, here, and a fault of the echo fails only the cases that
// show it.
TEST(piped_dialogue, answers_with_its_prompt_and_closing_message)
{
    using namespace dialogue_texts;
    const run_outcome outcome = run_piped({.input = "ab cd\n"});
    const std::string line_end = output_line_end();
    EXPECT_TRUE(outcome.output.starts_with(std::string(prompt) + line_end)
        && outcome.output.ends_with(line_end + std::string(closing_message) + line_end))
        << "expected the prompt \"" << prompt << "\" and the closing message \"" << closing_message
        << "\", got:\n"
        << testing::PrintToString(outcome.output);
}

class piped_line : public testing::TestWithParam<line_case> { };

TEST_P(piped_line, writes_prompt_echo_and_closing_message_and_exits_with_zero)
{
    const line_case& line = GetParam();
    const run_outcome outcome = run_piped({.input = line.input});
    EXPECT_EQ(outcome.output,
        expected_output(tested.windows && line.echoed_on_windows ? *line.echoed_on_windows : line.echoed));
    EXPECT_TRUE(exited_with_zero(outcome.wait_status));
}

const line_case lines[] = {
    {"typical", "ab cd\n", "b   d "},
    {"empty", "\n", ""},
    {"punctuation", "Hello, World\n", "H l l ,   r l d "},
    {"nothing even", "aeiou\n", ""},
    {"leading spaces", "  b d\n", "b   d "},
    {"only the first line", "ab cd\nbbbb\n", "b   d "},
    {"last line without line end", "ab cd", "b   d "},
    {"zero byte inside", "a\0bd\n"s, "\0 b d "s},
    {"carriage return inside", "d\rb\n", "d b "},
    // Kept as an odd byte, the CR leaves the space after it unechoed; dropped, it would not.
    {"space after a carriage return", "b\r d\n", "b d "},
    {"bytes above 0x7f", "\xE0\xE1\n", "\xE0 "},
    // Byte 0x1A (even) ends text input on Windows; CR LF there becomes LF,
    // which no output shows, since a CR is odd and the line ends after it.
    // cppcheck-suppress pointerOutOfBounds ; "ab"s is a std::string, not a pointer
    {"byte 0x1A inside", "ab"s + '\x1A' + "cd\r\n", "b "s + '\x1A' + " d ", "b "},
    {"83 bytes", std::string(83, 'b') + "\n", pairs_of('b', 83)},
    {"84 bytes: the 84th is dropped", std::string(83, 'b') + "d\n", pairs_of('b', 83)},
    {"84 bytes and no line end", std::string(83, 'b') + "d", pairs_of('b', 83)},
    {"long line, then another", std::string(500, 'b') + "\nd\n", pairs_of('b', 83)},
};

INSTANTIATE_TEST_SUITE_P(lines, piped_line, testing::ValuesIn(lines), case_name<line_case>);

TEST(piped_long_line, is_read_to_its_end_in_constant_memory)
{
    // A program that held the line would grow by some 7 MB between these.
    const bool measure = !tested.windows; // wine's size would say nothing of the program's
    const run_outcome long_run
        = run_piped({.input = std::string(1'000'000, 'b') + "\n", .measure_peak_memory = measure});
    const run_outcome longer_run
        = run_piped({.input = std::string(8'000'000, 'd') + "\n", .measure_peak_memory = measure});
    EXPECT_EQ(long_run.output, expected_output(pairs_of('b', 83)));
    EXPECT_EQ(longer_run.output, expected_output(pairs_of('d', 83)));
    for (const run_outcome& outcome : {long_run, longer_run}) {
        EXPECT_TRUE(exited_with_zero(outcome.wait_status));
        EXPECT_TRUE(outcome.input_read_whole) << "the program stopped reading before the line end";
    }
    if (measure) {
        EXPECT_LT(longer_run.peak_rss_kib - long_run.peak_rss_kib, 1024)
            << "peak size " << long_run.peak_rss_kib << " KiB for a million bytes, "
            << longer_run.peak_rss_kib << " KiB for eight million";
    }
}

TEST(piped_long_line, is_read_up_to_its_line_end_and_no_further)
{
    // The rest of the line after its first 83 bytes is read in blocks; these
    // lengths put the line end just before, at and just after a block's end.
    // The first length that fails is enough to show the fault.
    for (const std::size_t rest : {1, 4094, 4095, 4096, 8190, 8191}) {
        if (HasFailure())
            break;
        const run_outcome outcome
            = run_piped({.input = std::string(83 + rest, 'b') + "\n", .input_stays_open = true});
        EXPECT_EQ(outcome.output, expected_output(pairs_of('b', 83))) << rest;
        EXPECT_TRUE(exited_with_zero(outcome.wait_status)) << rest;
    }
}

// The pipe is the caller's, and its writer's: however long the line, the
// program reads it as it is.
TEST(piped_long_line, leaves_the_pipe_as_its_caller_made_it)
{
    const run_outcome outcome
        = run_piped({.input = std::string(1'000'000, 'b') + "\n", .input_stays_open = true});
    EXPECT_EQ(outcome.output, expected_output(pairs_of('b', 83)));
    EXPECT_EQ(outcome.input_pipe_size_after, outcome.input_pipe_size) << "bytes the pipe holds";
}

class piped_input : public testing::TestWithParam<input_kind> { };

TEST_P(piped_input, that_gives_no_line_is_an_empty_line)
{
    const run_outcome outcome = run_piped({.stdin_is = GetParam()});
    EXPECT_EQ(outcome.output, expected_output(""));
    EXPECT_TRUE(exited_with_zero(outcome.wait_status));
}

INSTANTIATE_TEST_SUITE_P(
    kinds, piped_input, testing::Values(input_kind::at_end, input_kind::closed, input_kind::unreadable));

struct waited_line_case {
    const char* what;
    std::string input; // written at once
    std::string rest; // written once the program has taken all of `input` and waits
    std::string echoed;
};

void PrintTo(const waited_line_case& c, std::ostream* out) { *out << c.what; }

class piped_input_left_non_blocking : public testing::TestWithParam<waited_line_case> { };

// A pipe left non-blocking by an earlier program reads as empty until its
// writer writes: the rest of the line is waited for, past its kept bytes
// too, and taken up to its line end; the pipe is left non-blocking, as its
// caller made it. A program that took the empty pipe for the end would end
// before the rest came, and leave it unread.
TEST_P(piped_input_left_non_blocking, has_the_rest_of_its_line_waited_for)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program reads its pipes through wine";
    const waited_line_case& line = GetParam();
    const run_outcome outcome = run_piped({.input = line.input,
        .input_stays_open = true,
        .input_once_waiting = line.rest,
        .input_nonblocking = true});
    EXPECT_EQ(outcome.output, expected_output(line.echoed));
    EXPECT_TRUE(exited_with_zero(outcome.wait_status));
    EXPECT_TRUE(outcome.input_read_whole) << "the program ended before the rest of its line came";
    EXPECT_TRUE(outcome.input_left_nonblocking) << "the pipe was made blocking";
}

INSTANTIATE_TEST_SUITE_P(lines, piped_input_left_non_blocking,
    testing::Values(waited_line_case{"short", "ab", " cd\n", "b   d "},
        waited_line_case{
            "long, its rest after the kept bytes", std::string(100, 'b'), "dd\nd\n", pairs_of('b', 83)}));

class piped_output : public testing::TestWithParam<output_kind> { };

TEST_P(piped_output, that_cannot_be_written_still_gives_exit_status_zero)
{
    const run_outcome outcome = run_piped({.input = "ab cd\n", .stdout_is = GetParam()});
    EXPECT_TRUE(exited_with_zero(outcome.wait_status));
}

INSTANTIATE_TEST_SUITE_P(kinds, piped_output,
    testing::Values(output_kind::closed, output_kind::full_device, output_kind::reader_gone));

struct reader_behind_case {
    const char* what;
    int room; // bytes that fit into the pipe before its reader reads
    bool nonblocking;
};

void PrintTo(const reader_behind_case& c, std::ostream* out) { *out << c.what; }

class piped_output_behind : public testing::TestWithParam<reader_behind_case> { };

// Standard output a pipe whose reader is behind, read only once the program
// waits to write. A write into it that would block fails at once where the
// pipe is left non-blocking, as a parent such as node may leave it: the
// text that could not go yet is waited for, not dropped, and the pipe keeps
// its mode.
TEST_P(piped_output_behind, gets_the_whole_dialogue)
{
    if (tested.windows)
        GTEST_SKIP() << "a Windows program writes its pipes through wine";
    const reader_behind_case& output = GetParam();
    const run_outcome outcome = run_piped(
        {.input = "ab cd\n", .output_room = output.room, .output_nonblocking = output.nonblocking});
    EXPECT_EQ(outcome.output, expected_output("b   d "));
    EXPECT_TRUE(exited_with_zero(outcome.wait_status));
    ASSERT_NE(outcome.output_flags_while_blocked, -1) << "the program ended without waiting to write";
    EXPECT_EQ(outcome.output_flags_while_blocked & O_NONBLOCK, output.nonblocking ? O_NONBLOCK : 0)
        << "standard output's mode changed";
}

// The prompt's line takes 15 bytes, the echo 6.
INSTANTIATE_TEST_SUITE_P(pipes, piped_output_behind,
    testing::Values(reader_behind_case{"non-blocking and full", 0, true},
        reader_behind_case{"non-blocking, room for the prompt", 19, true},
        reader_behind_case{"non-blocking, room for the prompt and the echo", 21, true},
        reader_behind_case{"blocking, room for the prompt", 19, false}),
    case_name<reader_behind_case>);

TEST(piped_arguments, change_nothing)
{
    // One argument list a line, so that a new one changes one line.
    // clang-format off
    const std::vector<std::vector<std::string>> argument_lists = {
        {"--help"},
        {"-x", "abcd"},
        {""},
        {"ab cd", "\xE0"},
        std::vector<std::string>(100, "--version"),
    };
    // clang-format on
    for (const auto& arguments : argument_lists) {
        if (HasFailure())
            break;
        const run_outcome outcome = run_piped({.input = "ab cd\n", .arguments = arguments});
        EXPECT_EQ(outcome.output, expected_output("b   d ")) << arguments.size() << " arguments";
        EXPECT_TRUE(exited_with_zero(outcome.wait_status));
    }
}

} // namespace

// The program under test comes from the environment, so that CTest can list
// the cases and run each on its own:
//   EVEN_ECHO_PROGRAM   the program; a Windows one when its name ends in .exe
//   EVEN_ECHO_LAUNCHER  what starts it, if anything (wine), words split at spaces
//   EVEN_ECHO_RUN_DEADLINE  seconds each run of it has, 15 unless given
// The set-up case is run with --set-up-note-to=FILE, where it notes whether it
// passed; the cases after it with --set-up-note-from=FILE, and are skipped if
// it failed in the same run of ctest.
int main(int argc, char** argv)
{
    testing::InitGoogleTest(&argc, argv);
    if (!set_tested_from_environment() && !testing::GTEST_FLAG(list_tests)) {
        std::fprintf(stderr, "%s: EVEN_ECHO_PROGRAM names no program to test\n", argv[0]);
        return 2;
    }
    std::string note_to;
    for (const std::string_view argument : std::span(argv + 1, argv + argc)) {
        if (argument.starts_with("--set-up-note-to="))
            note_to = argument.substr(argument.find('=') + 1);
        else if (argument.starts_with("--set-up-note-from=")
            && set_up_failed_in_this_run(std::string(argument.substr(argument.find('=') + 1)))) {
            // GoogleTest's mark of a skipped case, which ctest takes for a skip.
            std::printf(
                "[  SKIPPED ] not run: the set-up case failed in this run: the program does not answer "
                "as these cases expect\n");
            return 0;
        }
    }
    const int status = RUN_ALL_TESTS();
    if (!note_to.empty())
        note_set_up_outcome(note_to, status == 0);
    return status;
}

// Signals and job control during the dialogue, as only a POSIX program meets
// them: every signal that ends a program, signals held back, stops and
// continues, background jobs, the shell taking the terminal back, faults, and
// races held open by what is preloaded into the program.

#include "at_console.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <utility>
#include <vector>

namespace {

using std::chrono::steady_clock;

class closing_message_unwritten : public at_posix_terminal, public testing::WithParamInterface<bool> { };

// Standard output a pipe whose reader has stopped reading: the closing
// message cannot be written whole, and the program waits in the write, or
// for room where the pipe is left non-blocking. A signal still ends the
// program, and the terminal, already set for the key, is put back.
TEST_P(closing_message_unwritten, does_not_keep_a_signal_from_ending_the_program)
{
    start_with_output_nearly_full(GetParam());
    session->wait_until_blocked_in_write_or_poll();
    session->send_signal(SIGTERM);
    const int status = session->wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
}

// Ctrl+C typed while the message cannot be written ends the program, as a
// user whose pipeline is stuck expects. Once the message is out, Ctrl+C is
// the key like any other.
TEST_P(closing_message_unwritten, ends_by_ctrl_c_typed_meanwhile_and_takes_it_as_the_key_once_written)
{
    start_with_output_nearly_full(GetParam());
    session->wait_until_blocked_in_write_or_poll();
    session->type("\x03");
    const int status = session->wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGINT) << "wait status " << status;
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";

    start_with_output_nearly_full(GetParam());
    session->wait_until_blocked_in_write_or_poll();
    session->read_output_until(closing_shown);
    session->wait_until_keys_are_read_raw();
    session->type("\x03");
    expect_clean_end();
}

INSTANTIATE_TEST_SUITE_P(pipes, closing_message_unwritten, testing::Bool(),
    [](const testing::TestParamInfo<bool>& pipe) { return pipe.param ? "non_blocking" : "blocking"; });

struct blocked_write_case {
    const char* what;
    int signal_number;
    bool output_to_pipe; // else to the terminal
    // The pipe or the terminal left non-blocking: it refuses the write, and
    // the program waits for room.
    bool nonblocking = false;
    // A key typed once the signal has come, before the write goes through.
    bool key_typed_meanwhile = false;
};

void PrintTo(const blocked_write_case& c, std::ostream* out) { *out << c.what; }

class closing_message_blocked : public at_posix_terminal,
                                public testing::WithParamInterface<blocked_write_case> { };

// The write of the closing message blocks: standard output is a pipe that is
// not read yet, or the terminal with its output stopped (Ctrl+S, or a reader
// that is slow). A stop or continue that comes meanwhile does not cut it: the
// message comes whole once the write goes through, and a stop acts after it,
// before a key typed meanwhile is read: that key waits in the terminal for
// the shell, and is the program's once it is continued.
TEST_P(closing_message_blocked, is_not_cut_by_a_stop_or_continue)
{
    const int signal_number = GetParam().signal_number;
    if (GetParam().output_to_pipe) {
        start_with_output_nearly_full(GetParam().nonblocking);
    } else {
        // Started in the background, the program is stopped as it takes the
        // terminal, before it writes the message; brought to the foreground,
        // it writes into the output stopped meanwhile.
        start(
            {.input_file = line_file(), .in_background = true, .output_nonblocking = GetParam().nonblocking});
        session->wait_until_stopped();
        session->stop_output();
        session->bring_to_foreground();
    }
    session->wait_until_blocked_in_write_or_poll();
    session->send_signal(signal_number);
    session->wait_until_signal_taken(signal_number);
    if (GetParam().key_typed_meanwhile) {
        session->type("k");
        session->wait_until_typed_unread(1);
    }
    session->resume_output();
    read_until(closing_shown);
    if (signal_number == SIGTSTP) {
        EXPECT_EQ(session->wait_until_stopped(), SIGTSTP);
        EXPECT_TRUE(same_settings(before, session->settings())) << "terminal left raw while stopped";
        if (GetParam().key_typed_meanwhile) {
            EXPECT_EQ(session->typed_unread(), 1U) << "the key was read before the stop";
        }
        session->send_signal(SIGCONT);
    }
    session->wait_until_keys_are_read_raw();
    if (!GetParam().key_typed_meanwhile)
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
        blocked_write_case{"SIGTSTP, to the terminal", SIGTSTP, false},
        blocked_write_case{.what = "SIGTSTP and a key, into a pipe",
            .signal_number = SIGTSTP,
            .output_to_pipe = true,
            .key_typed_meanwhile = true},
        blocked_write_case{.what = "SIGTSTP and a key, to the terminal",
            .signal_number = SIGTSTP,
            .output_to_pipe = false,
            .key_typed_meanwhile = true},
        blocked_write_case{.what = "SIGTSTP, into a non-blocking pipe",
            .signal_number = SIGTSTP,
            .output_to_pipe = true,
            .nonblocking = true},
        blocked_write_case{.what = "SIGTSTP, to a non-blocking terminal",
            .signal_number = SIGTSTP,
            .output_to_pipe = false,
            .nonblocking = true}));

// Piped into, as in "echo ab | even_echo", the program is not the first
// process of its job, whose process group is then another's: it is in the
// foreground all the same, and waits for its key.
TEST_F(at_posix_terminal, not_first_of_its_job_waits_for_the_key)
{
    wait_with_line_from_file({.not_first_of_its_job = true});
    EXPECT_TRUE(session->running()) << "the program ended without a key press";
    session->type("k");
    expect_clean_end();
    EXPECT_EQ(session->shown(), shown_dialogue("", "b   d "));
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

class each_signal : public at_posix_terminal, public testing::WithParamInterface<int> { };

TEST_P(each_signal, whose_default_ends_a_program_restores_the_terminal_and_ends_it)
{
    const int signal_number = GetParam();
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

class signal_held_back : public at_posix_terminal, public testing::WithParamInterface<held_back_case> { };

// A signal the caller ignores or blocks does nothing to the wait either, nor
// does one whose default is to be ignored. The key is typed once the signal
// no longer waits to be delivered, so a program that took it would have
// ended, or would end, before taking the key, and leave it for the shell.
TEST_P(signal_held_back, leaves_the_program_waiting_for_its_key)
{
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

class stopped_and_continued : public at_posix_terminal, public testing::WithParamInterface<stop_case> { };

// Stopped, the program is stopped by the signal the shell expects of a job:
// SIGTSTP, as the shell's own job control would, not SIGSTOP. Continued, it
// takes the terminal again, whatever the caller does with SIGCONT, and puts
// it back exactly once the key has come.
TEST_P(stopped_and_continued, the_program_still_waits_for_one_unechoed_key)
{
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

class changed_while_stopped : public at_posix_terminal,
                              public testing::WithParamInterface<changed_while_stopped_case> {
protected:
    // Stops the program as it waits for its key and makes the user's change.
    void stop_and_change()
    {
        answer("ab cd", GetParam().options);
        session->send_signal(GetParam().stop_signal);
        session->wait_until_stopped();
        termios changed = session->settings();
        GetParam().change(changed);
        session->set_settings(changed);
    }

    void expect_users_change_kept()
    {
        termios expected = before;
        GetParam().change(expected);
        EXPECT_TRUE(same_settings(expected, session->settings()));
    }
};

// What the user sets while the program is stopped stays when it ends, and
// every other setting comes back as found. After SIGTSTP the change is made
// on the settings the program put back; after SIGSTOP, which it cannot see,
// on its raw ones, which no shell reset here (dash): what the user set is
// told from what the program set, and the shell is not left raw.
TEST_P(changed_while_stopped, settings_are_those_put_back)
{
    stop_and_change();
    session->send_signal(SIGCONT);
    session->wait_until_keys_are_read_raw();
    session->type("k");
    EXPECT_TRUE(exited_with_zero(session->wait_status()));
    expect_users_change_kept();
}

// So too when SIGTERM, sent while it is stopped, ends it as it is continued.
TEST_P(changed_while_stopped, settings_are_those_put_back_when_sigterm_ends_it)
{
    stop_and_change();
    session->send_signal(SIGTERM);
    session->send_signal(SIGCONT);
    const int status = session->wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    expect_users_change_kept();
}

INSTANTIATE_TEST_SUITE_P(signals, changed_while_stopped,
    testing::Values(changed_while_stopped_case{"SIGTSTP, stty erase ^H", SIGTSTP, set_erase_to_backspace},
        // Echo off is what the program sets too: it stays all the same.
        changed_while_stopped_case{"SIGTSTP, stty -echo", SIGTSTP,
            [](termios& changed) { changed.c_lflag &= ~static_cast<tcflag_t>(ECHO); }},
        changed_while_stopped_case{"SIGSTOP, stty erase ^H", SIGSTOP, set_erase_to_backspace},
        changed_while_stopped_case{"SIGSTOP, stty sane where the user had -ixon", SIGSTOP,
            [](termios& sane) {
                sane.c_lflag |= ICANON | ECHO | ISIG | IEXTEN;
                sane.c_iflag |= IXON;
            },
            {.users_settings = [](termios& users) { users.c_iflag &= ~static_cast<tcflag_t>(IXON); }}},
        changed_while_stopped_case{"SIGSTOP, stty time 7 where the user had time 5", SIGSTOP,
            [](termios& changed) { changed.c_cc[VTIME] = 7; },
            {.users_settings = [](termios& users) { users.c_cc[VTIME] = 5; }}}));

// SIGCONT and then SIGTSTP, both noted during one change of settings: the
// later one, the stop, holds.
TEST_F(at_posix_terminal, sigcont_then_sigtstp_noted_together_stop_the_program)
{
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
TEST_F(at_posix_terminal, sigtstp_and_sigterm_noted_together_end_the_program_by_sigterm)
{
    if (!is_linked_dynamically(tested.command.back()))
        GTEST_SKIP() << cannot_preload;
    console_options with = preloading("stop_and_end");
    with.input_file = line_file();
    start(with);
    const int status = session->wait_until_ended_or_stopped();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
}

// A key begun before a stop, Escape and the start of a sequence maybe, has
// its whole time again once the program is continued, however long the stop.
// The rest of the key is typed as soon as the program reads keys again; a
// try counts only if that took the test less than half the key's time, and
// a case with no such try is not measured.
TEST_F(at_posix_terminal, a_key_begun_before_a_stop_has_its_whole_time_again)
{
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

struct taken_back_while_stopped_case {
    const char* what;
    bool shell_resets_terminal; // as bash does; dash leaves it raw
    bool erase_set; // stty erase ^H typed at the shell
    bool continued_by_bg; // before kill %1
};

void PrintTo(const taken_back_while_stopped_case& c, std::ostream* out) { *out << c.what; }

class taken_back_while_stopped : public at_posix_terminal,
                                 public testing::WithParamInterface<taken_back_while_stopped_case> { };

// SIGSTOP cannot be caught, so the terminal stays raw; the shell takes it
// back, and then its settings are the shell's: bg continues the program in
// the background, where taking the terminal again stops it, and kill %1
// (SIGTERM and SIGCONT) ends it there, without touching the terminal.
TEST_P(taken_back_while_stopped, the_program_ends_by_sigterm_and_leaves_the_shells_settings)
{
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
TEST_F(at_posix_terminal, stopped_twice_by_sigtstp_restores_the_terminal_each_time)
{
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

class sigterm_while_stopped : public at_posix_terminal,
                              public testing::WithParamInterface<sent_while_stopped_case> { };

TEST_P(sigterm_while_stopped, ends_the_program_by_sigterm_once_continued)
{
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

// Started as "even_echo </dev/null &" or by timeout, the program is not the
// terminal's foreground job: taking the terminal stops it until it is.
class in_background : public at_posix_terminal {
protected:
    void SetUp() override
    {
        at_posix_terminal::SetUp();
        if (IsSkipped())
            return;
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

// As "echo ab | timeout 2 even_echo > out" in a script: timeout runs the
// program apart from the terminal's foreground, so it is stopped as it
// takes the terminal, and timeout's SIGTERM and SIGCONT end it there. Its
// echo is out by then; only the closing message, which asks for the key, is not.
TEST_F(at_posix_terminal, stopped_taking_the_terminal_has_written_its_echo)
{
    start({.input_file = file_holding("ab\n"), .output_to_pipe = true, .in_background = true});
    EXPECT_EQ(session->wait_until_stopped(), SIGTTOU);
    session->send_signal(SIGTERM);
    session->send_signal(SIGCONT);
    const int status = session->wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    EXPECT_EQ(session->whole_output(), std::string(dialogue_texts::prompt) + "\nb ");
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
TEST_F(at_posix_terminal, started_in_the_background_puts_back_the_settings_of_the_foreground)
{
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

class sigttou_held_back : public at_posix_terminal, public testing::WithParamInterface<sigttou_case> { };

// A caller that ignores or blocks SIGTTOU would let a background job change
// the terminal under the foreground job: the program leaves it alone.
TEST_P(sigttou_held_back, in_the_background_the_program_leaves_the_terminal_alone_and_ends)
{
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
class race_held_open : public at_posix_terminal {
protected:
    void SetUp() override
    {
        at_posix_terminal::SetUp();
        if (!IsSkipped() && !is_linked_dynamically(tested.command.back()))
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

// SIGTERM comes just before the closing message is written into a pipe that
// nobody reads: nothing is left to cut the write that blocks, but the
// signal's own handler ends the program, the terminal put back.
TEST_F(race_held_open, sigterm_just_before_a_write_that_blocks_ends_the_program)
{
    console_options with = preloading("sigterm_before_closing_message");
    with.input_file = line_file();
    with.output_to_pipe = true;
    with.output_room = static_cast<int>(dialogue_texts::prompt.size() + 1 + 6 + 5);
    start(with);
    const int status = session->wait_status();
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << "wait status " << status;
    EXPECT_TRUE(same_settings(before, session->settings())) << "terminal settings changed";
}

// Ctrl+C typed the moment the closing message shows, into an output that
// takes it at once, is the key: the terminal was taken for the key before.
TEST_F(race_held_open, ctrl_c_typed_as_the_closing_message_shows_is_the_key)
{
    console_options with = preloading("key_before_closing_message");
    with.input_file = line_file();
    start(with);
    // Echo goes off as the terminal is taken; the program then waits for
    // the key the preload awaits before the message.
    while ((session->settings().c_lflag & ECHO) != 0 && session->running()) { }
    session->wait_until_waiting_in_poll();
    session->type("\x03");
    read_until(closing_shown);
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

class terminal_taken_back : public at_posix_terminal, public testing::WithParamInterface<taken_back_case> { };

TEST_P(terminal_taken_back, a_signal_ends_the_program_and_stops_no_process_of_its_job)
{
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
TEST_F(at_posix_terminal, a_sigterm_pending_as_the_key_is_taken_ends_the_program)
{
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
class fault_during_the_wait : public at_posix_terminal, public testing::WithParamInterface<int> {
protected:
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
    = "qemu at times ends itself by SIGSEGV, without running the program's handler, when SIGSEGV, "
      "SIGILL or SIGFPE comes as it emulates sigprocmask or sigaction, which follow each change of "
      "the settings: about 1 such signal in 1,000 leaves the terminal raw there, never natively";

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

struct leader_gone_case {
    const char* what;
    console_options options;
};

void PrintTo(const leader_gone_case& c, std::ostream* out) { *out << c.what; }

class session_leader_exits : public at_posix_terminal,
                             public testing::WithParamInterface<leader_gone_case> { };

// The shell exits while the program waits, or while it is stopped in the
// background: the terminal is no longer the program's controlling one, and
// has no foreground job. The program ends, by the SIGHUP that comes then or
// after the key typed next, and leaves the terminal as it found it; stopped
// in the background, it is continued and ends instead of asking for the
// terminal for ever.
TEST_P(session_leader_exits, the_program_ends_and_leaves_the_terminal_as_it_was)
{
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

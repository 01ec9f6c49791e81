// The harness itself: a program past its deadline is ended with all it
// started, so that no test leaves processes behind.

#include "child_process.h"

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <csignal>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

// A stand-in for a hung program: it starts a child, which would outlive it,
// writes the child's process id to a file and waits for ever.
class program_past_its_deadline : public testing::Test {
protected:
    void SetUp() override
    {
        child_file = make_temporary_file("child");
        saved = tested;
        // The child ignores SIGHUP, so that the end of the terminal's session does not end it.
        tested.command = {"/bin/sh", "-c", "trap '' HUP; sleep 301 & echo $! >" + child_file + "; wait"};
        tested.windows = false;
        tested.run_deadline = std::chrono::seconds(1);
    }

    void TearDown() override
    {
        tested = saved;
        unlink(child_file.c_str());
    }

    // The child is gone, or a zombie waiting for whoever inherited it.
    void expect_child_ended()
    {
        pid_t child = 0;
        std::ifstream(child_file) >> child;
        ASSERT_GT(child, 0) << "the stand-in wrote no child";
        bool ended = false;
        for (int look = 0; look < 500 && !ended; ++look) {
            ended = has_ended(child);
            if (!ended)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        EXPECT_TRUE(ended) << "the program's child " << child << " outlived the case";
        kill(child, SIGKILL);
    }

    static std::string child_file;
    program_under_test saved;
};

std::string program_past_its_deadline::child_file;

void run_piped_past_its_deadline() { run_piped({.input = "ab cd\n"}); }

void run_at_a_terminal_past_its_deadline()
{
    console_session session;
    session.wait_status();
}

TEST_F(program_past_its_deadline, run_piped_is_ended_with_its_child)
{
    EXPECT_NONFATAL_FAILURE(run_piped_past_its_deadline(), "still running");
    expect_child_ended();
}

TEST_F(program_past_its_deadline, run_at_a_terminal_is_ended_with_its_child)
{
    EXPECT_NONFATAL_FAILURE(run_at_a_terminal_past_its_deadline(), "still running");
    expect_child_ended();
}

} // namespace

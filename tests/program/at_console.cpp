/*
 * Helpers and fixture methods for tests that run a program on a terminal session and check what it
 * shows and how it leaves the terminal. Starting a session stores the options and the terminal's
 * initial settings; later reads use those options to pick the pipe or the terminal, and the end
 * check compares against those settings. So a start must come before any reading, typing or
 * checking. Input files made on the way are listed in the fixture and removed at teardown.
 */
#include "at_console.h"

#include <cstdlib>
#include <cstring>
#include <elf.h>
#include <fstream>
#include <thread>
#include <unistd.h>

// An empty typed line adds nothing, not even a line end, so the echoed text then follows the
// prompt's line directly.
std::string shown_dialogue(std::string_view typed, std::string_view echoed)
{
    std::string shown = std::string(dialogue_texts::prompt) + "\r\n";
    if (!typed.empty())
        shown += std::string(typed) + "\r\n";
    return shown + std::string(echoed) + "\r\n" + std::string(dialogue_texts::closing_message) + "\r\n";
}

void pause_for(int milliseconds) { std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds)); }

// Keeps the thread busy instead of sleeping, since a sleep may last noticeably longer than a few
// microseconds.
void spin_for(std::chrono::microseconds time)
{
    const auto end = std::chrono::steady_clock::now() + time;
    while (std::chrono::steady_clock::now() < end) { }
}

void set_minimum_zero(termios& settings)
{
    // VMIN and VTIME count only outside canonical mode. With both at zero, a read returns at once,
    // with 0 bytes if nothing was typed.
    settings.c_lflag &= ~static_cast<tcflag_t>(ICANON);
    settings.c_cc[VMIN] = 0;
    settings.c_cc[VTIME] = 0;
}

void set_erase_to_backspace(termios& settings) { settings.c_cc[VERASE] = 0x08; }

// Looks for the ELF segment that names the dynamic loader, which is what acts on LD_PRELOAD. A
// file that can't be read, or isn't 64-bit ELF, counts as not dynamic.
bool is_linked_dynamically(const std::string& program)
{
    std::ifstream file(program, std::ios::binary);
    Elf64_Ehdr header{};
    file.read(reinterpret_cast<char*>(&header), sizeof header);
    if (!file || std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64)
        return false;
    for (int i = 0; i < header.e_phnum; ++i) {
        Elf64_Phdr segment{};
        // Steps by the entry size the header gives, not by the size of the struct.
        file.seekg(
            static_cast<std::streamoff>(header.e_phoff + static_cast<Elf64_Off>(i) * header.e_phentsize));
        file.read(reinterpret_cast<char*>(&segment), sizeof segment);
        if (file && segment.p_type == PT_INTERP)
            return true;
    }
    return false;
}

console_options at_console::preloading(const char* what)
{
    const char* sanitizer_options = std::getenv("ASAN_OPTIONS");
    return {.environment
        = {std::string("LD_PRELOAD=") + PRELOADED_INTO_WAIT, std::string("EVEN_ECHO_IN_WAIT=") + what,
            // A sanitizer's run-time would want to come first.
            std::string("ASAN_OPTIONS=") + (sanitizer_options ? sanitizer_options : "")
                + ":verify_asan_link_order=0"}};
}

void at_console::start(const console_options& with)
{
    options = with;
    session = std::make_unique<console_session>(options);
    before = session->initial_settings();
}

void at_console::read_until(std::string_view text)
{
    if (options.output_to_pipe)
        session->read_output_until(text);
    else
        session->read_until(text);
}

void at_console::start_and_read_prompt(const console_options& with)
{
    start(with);
    if (options.output_to_pipe)
        session->read_output_until(prompt_shown);
    else if (tested.windows) // wine's console draws the screen its own way
        session->read_until(prompt_shown);
    else
        session->read_until_line_ends_after(dialogue_texts::prompt);
}

void at_console::answer(const std::string& line, const console_options& with)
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

void at_console::expect_clean_end()
{
    EXPECT_TRUE(exited_with_zero(session->wait_status()));
    EXPECT_TRUE(same_settings(before, session->settings_left(before))) << "terminal settings changed";
    EXPECT_EQ(session->unread_input(), "") << "bytes left over for the shell";
}

void at_console::expect_ab_cd_dialogue_shown()
{
    EXPECT_EQ(screen_text(session->shown()), screen_text(shown_dialogue("ab cd", "b   d ")));
    // Wine's console draws the screen its own way: only its text is the program's.
    if (!tested.windows) {
        EXPECT_EQ(session->shown(), shown_dialogue("ab cd", "b   d "));
    }
}

// The unnamed stream closes at the end of its statement, so the text is written out before the
// path is returned.
std::string at_console::file_holding(const std::string& text)
{
    const std::string path = make_temporary_file("input");
    std::ofstream(path) << text;
    return made_files.emplace_back(path);
}

// Reuses the first file made, whatever it holds: after file_holding("x"), this gives the file with
// "x", not "ab cd".
std::string at_console::line_file()
{
    return made_files.empty() ? file_holding("ab cd\n") : made_files.front();
}

void at_console::start_with_output_nearly_full(bool nonblocking)
{
    // Reckoned from the prompt's length, plus 12 bytes, so the room follows a change of its text.
    const int room = static_cast<int>(dialogue_texts::prompt.size() + 1 + 6 + 5);
    start({.input_file = line_file(),
        .output_to_pipe = true,
        .output_room = room,
        .output_nonblocking = nonblocking});
}

void at_console::wait_with_line_from_file(console_options with)
{
    with.input_file = line_file();
    start(with);
    read_until(closing_shown);
    session->wait_until_keys_are_read_raw();
}

void at_console::TearDown()
{
    for (const std::string& file : made_files)
        unlink(file.c_str());
}

void at_posix_terminal::SetUp()
{
    // A skip in SetUp keeps the test body from running, but TearDown still runs.
    if (tested.windows)
        GTEST_SKIP()
            << "the Windows build runs under wine, whose console stands between it and the terminal: "
               "the terminal's settings and reads, the descriptors, signals and jobs are wine's";
}

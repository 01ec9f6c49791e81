#pragma once

// What the dialogue needs from the system it runs on: one implementation for
// POSIX systems (posix/), one for Windows (platform_windows.cpp).

#include <cstddef>
#include <span>
#include <string_view>

// Readies the standard streams for the dialogue: a write to a reader that has
// gone fails instead of ending the program.
void set_up_standard_streams();

// Fills the front of `into` with what has come of standard input, at least
// one byte, and returns how many; 0 at its end, on an error or a hang-up.
// Input that has not come yet is waited for, also where the descriptor or the
// terminal is set not to wait. Of a terminal no more is taken than the line:
// what is typed after it belongs to the key wait.
std::size_t read_input(std::span<char> into);

// Writes `text` to standard output, all of it before it returns. Output that
// cannot be taken yet is waited for, also where the descriptor is set not to
// wait. An output that fails or has closed ends the writing, unreported.
void write_output(std::string_view text);

// Takes the keyboard, not standard input, for one key press: from here on a
// key pressed is not echoed. Ctrl+C still ends the program only where
// standard output cannot take the closing message yet. A program in the
// background is first stopped until it is brought to the foreground.
void take_keyboard();

// Waits for one key press at the keyboard taken, and does not echo it. Every
// key counts, Ctrl+C too. Returns at once when there is no keyboard.
void wait_for_key();

#pragma once

// What the dialogue needs from the system it runs on: one implementation for
// POSIX systems (posix/), one for Windows (platform_windows.cpp).

#include <span>

// Readies the standard streams for the dialogue: a write to a reader that has
// gone fails instead of ending the program, and standard input is read in
// blocks of `input_buffer`, except where a block could take more than the
// line: what is typed after it belongs to the key wait.
void set_up_standard_streams(std::span<char> input_buffer);

// Waits for one key press at the keyboard, not standard input, and does not
// echo it. Returns at once when there is no keyboard to wait for.
void wait_for_key();

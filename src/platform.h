#pragma once

// What the dialogue needs from the system it runs on: one implementation for
// POSIX systems (posix/), one for Windows (platform_windows.cpp).

#include <span>

// Readies the standard streams for the dialogue: a write to a reader that has
// gone fails instead of ending the program, and standard input is read in
// blocks of `input_buffer`, except where a block could take more than the
// line: what is typed after it belongs to the key wait.
void set_up_standard_streams(std::span<char> input_buffer);

// Called when a read of standard input gave nothing: waits, and true once
// more can be read, where nothing had come yet (a descriptor left
// non-blocking, a terminal set to return at once); false at its end or on
// an error. The stream's end and error marks are cleared when it is true.
bool wait_for_more_input();

// Takes the keyboard, not standard input, for one key press: from here on a
// key pressed is not echoed. A program in the background is first stopped
// until it is brought to the foreground. Until the wait, a signal that ends
// the program may cut a write that blocks short; a stop or continue waits
// for the write.
void take_keyboard();

// Waits for one key press at the keyboard taken, and does not echo it.
// Returns at once when there is no keyboard to wait for.
void wait_for_key();

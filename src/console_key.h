#pragma once

// The few things the program needs from the platform's console and pipes.

// Lets writes to a reader that has gone away fail quietly instead of ending
// the program.
void ignore_broken_pipe();

// Lets the rest of a long line come through a pipe at its writer's pace:
// where the pipe holds more, the reader wakes less often to empty it.
void widen_input_pipe();

// Waits for one key press at the console keyboard, not standard input, and
// does not echo it. Returns at once when there is no console keyboard.
void wait_for_key();

#pragma once

// The few things the program needs from the platform's console.

// Lets writes to a reader that has gone away fail quietly instead of ending
// the program.
void ignore_broken_pipe();

// Waits for one key press at the console keyboard, not standard input, and
// does not echo it. Returns at once when there is no console keyboard.
void wait_for_key();

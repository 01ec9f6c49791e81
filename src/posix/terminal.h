#pragma once

// The controlling terminal. Its settings change only here, and
// restore_terminal puts them back at any moment, from a handler too.

#include <csignal>

// False when the program has no terminal.
bool open_terminal();
void close_terminal();
int terminal_descriptor();

// For the key, bytes come unechoed as typed, and Ctrl+C is a key too. For a
// closing message that must wait, Ctrl+C still sends its signal.
enum class taken_for { closing_message, key };

enum class take_outcome { taken, interrupted, refused };

// A background job is stopped until it is the foreground job, then
// interrupted. Refused when the terminal takes no settings from the program.
take_outcome take_terminal(const sigset_t& wait_mask, taken_for use);

// A terminal that has hung up reads as ended, or fails, for ever.
bool terminal_hung_up();

// Puts back what the program turned off, unless another job has the
// terminal. Whatever else the user changed during a SIGSTOP stays.
void restore_terminal();

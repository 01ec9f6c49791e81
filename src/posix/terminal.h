#pragma once

// The controlling terminal, the keyboard the key is read from. Its settings
// change only here, and restore_terminal puts them back at any moment, also
// from a signal handler, and more than once.

#include <csignal>

// Opens the controlling terminal, non-blocking; false when the program has
// no terminal or cannot read its settings.
bool open_terminal();
void close_terminal();
int terminal_descriptor();

// Taken for the key, keys are read byte by byte as typed, unechoed and with
// no line editing, and Ctrl+C is a key too. Taken for a closing message that
// cannot be written yet, Ctrl+C, Ctrl+Z and Ctrl+\ still send their signals.
enum class taken_for { closing_message, key };

enum class take_outcome { taken, interrupted, refused };

// Takes the terminal for `use`. A background job is first stopped by SIGTTOU
// until it is brought to the foreground, and is then interrupted, as by any
// signal that `wait_mask` lets through. Refused when the terminal will not
// take the settings, or is not the program's to take.
take_outcome take_terminal(const sigset_t& wait_mask, taken_for use);

// Whether the terminal has hung up: it reads as ended, or fails, for ever.
bool terminal_hung_up();

// Puts back what the program changed, while it is the foreground job: the
// settings of another job's terminal are that job's. A change made while the
// program was stopped by SIGSTOP, which it cannot see, is kept.
void restore_terminal();

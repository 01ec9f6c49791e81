#pragma once

// The controlling terminal, the keyboard the key is read from. Its settings
// change only here, and restore_terminal puts them back at any moment: also
// from a signal handler, and more than once.

#include <csignal>

// Opens the controlling terminal, non-blocking, and keeps its settings as
// found; false when the program has no terminal or cannot read its settings.
bool open_terminal();
void close_terminal();
int terminal_descriptor();

enum class raw_mode { taken, interrupted, refused };

// Keys are read byte by byte as typed: no echo, no line editing, and Ctrl+C,
// Ctrl+Z, Ctrl+\ and Ctrl+S arrive as keys. From the background the change
// stops the program (SIGTTOU) until it is brought to the foreground; a
// signal that `wait_mask` lets through meanwhile interrupts it. Refused when
// the terminal will not take the settings, or is not the program's to take.
raw_mode enter_raw_mode(const sigset_t& wait_mask);

// Puts back the settings as found, if they may have changed, and only while
// the program is the terminal's foreground job: another job's terminal is
// that job's, and a change from the background would stop the whole job.
void restore_terminal();

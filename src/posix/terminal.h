#pragma once

// The controlling terminal, the keyboard the key is read from. Its settings
// change only here, and restore_terminal puts them back at any moment: also
// from a signal handler, and more than once.

#include <csignal>

// Opens the controlling terminal, non-blocking; false when the program has
// no terminal or cannot read its settings.
bool open_terminal();
void close_terminal();
int terminal_descriptor();

enum class raw_mode { taken, interrupted, refused };

// Takes the terminal for the key, at the start and again whenever the
// program is continued: keys are then read byte by byte as typed, with no
// echo, no line editing, and Ctrl+C, Ctrl+Z, Ctrl+\ and Ctrl+S arriving as
// keys. The settings to put back are read here, by the foreground job only,
// and read again each time: what the shell or the user changed while the
// program was stopped is kept (see restore_terminal). From the
// background the program is stopped (SIGTTOU), with nothing changed, until
// it is brought to the foreground: interrupted then, as by any signal that
// `wait_mask` lets through. Refused when the terminal will not take the
// settings, or is not the program's to take.
raw_mode enter_raw_mode(const sigset_t& wait_mask);

// Whether the terminal has hung up: it reads as ended, or fails, for ever.
bool terminal_hung_up();

// Puts back the settings as found, if they may have changed, and only while
// the program is the terminal's foreground job: another job's terminal is
// that job's, and a change from the background would stop the whole job.
// What the user or the shell changed after the program set its own (while
// it was stopped by SIGSTOP, which it cannot see) is kept; each field the
// program changed and still finds as it set it is put back as found.
void restore_terminal();

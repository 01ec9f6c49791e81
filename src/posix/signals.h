#pragma once

// The signals the key wait takes over while it may change the terminal: those
// whose default action ends a program, and SIGTSTP and SIGCONT, with which it
// leaves the terminal when stopped and takes it again when continued. Their
// handlers only note them, and they are blocked but while the wait waits, so
// the wait looks at them between its steps. A signal the caller ignores is
// left alone, so it stays ignored; SIGCONT alone is taken whatever the
// caller does with it, since the system continues a stopped program all the
// same and the wait must then take the terminal again. A fault of the
// program itself (SIGSEGV, abort() and the like) cannot wait for a look: its
// handler calls `restore` and lets the signal end the program at once.

#include <csignal>

void take_over_signals(void (*restore)());

// The mask the wait waits under: the caller's, with SIGCONT let through.
const sigset_t& wait_mask();

// The mask output is written under once the terminal is taken: the wait's,
// with SIGTSTP and SIGCONT held back, so that only a signal that ends the
// program cuts a write that blocks; a stop or continue is looked at after.
const sigset_t& write_mask();

// Lets signals that came while the program could not take them (stopped, or
// blocked in a change of settings) be noted now; true if one was.
bool take_pending_signals();

// Of SIGTSTP and SIGCONT, the one noted last: a stop, or a continue.
enum class job_signal { none, stop, continued };

// What the signals noted since the last look ask of the wait.
struct noted_signals {
    int ending = 0; // a signal that ends the program, if one came
    job_signal job = job_signal::none;
};
noted_signals take_noted_signals();

// Whether a signal that ends the program has been noted and not yet taken:
// a write it cut short is not to go on.
bool ending_signal_noted();

// Stops the program as the caller's SIGTSTP would, and returns once it is
// continued, or at once if a SIGCONT came after the stop was noted.
void stop_as_caller_would();

// Puts back the caller's dispositions, then the caller's mask: a signal
// still pending then meets the caller's disposition, not a handler whose
// note nobody would read.
void give_back_signals();

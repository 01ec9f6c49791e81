#pragma once

// The signals the key wait takes over while it may change the terminal. A
// signal whose default ends a program ends it from its handler, at any
// moment: the handler calls `restore`, gives the signal its default action
// and raises it again. SIGTSTP and SIGCONT are only noted, and blocked but
// while the wait waits; the wait meets them between its steps. A signal the
// caller ignores stays ignored, and one the caller blocks stays blocked.

#include <csignal>

void take_over_signals(void (*restore)());

// The mask the wait waits under: the caller's, with SIGTSTP and SIGCONT let
// through, SIGCONT even where the caller blocks it.
const sigset_t& wait_mask();

// Lets a stop or continue that came while blocked be noted now; true if one was.
bool take_pending_signals();

// The stop or continue noted last, SIGTSTP or SIGCONT, or 0; and forgets it.
int take_job_signal();

// Calls `restore` and stops the program as the caller's SIGTSTP would. Returns
// once it is continued, or at once if a SIGCONT came after the stop was noted.
void stop_as_caller_would();

// Puts back the caller's dispositions, then the caller's mask.
void give_back_signals();

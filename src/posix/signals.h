#pragma once

// The key wait's signals. One whose default ends a program ends it from its
// handler, which first calls `restore`. SIGTSTP and SIGCONT are only noted,
// and get through only while the wait waits. Ignored or blocked signals stay so.

#include <csignal>

void take_over_signals(void (*restore)());

// The caller's mask, with SIGCONT let through.
const sigset_t& wait_mask();

// Notes a stop or continue that came while blocked; true if one did.
bool take_pending_signals();

// SIGTSTP or SIGCONT, whichever was noted last, or 0; forgets it.
int take_job_signal();

// Calls `restore` and stops as the caller's SIGTSTP would, until continued.
void stop_as_caller_would();

void give_back_signals();

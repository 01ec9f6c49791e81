#pragma once

// What the set-up case of the program's cases found, noted for the cases
// that ctest runs after it in the same run, each a process of its own: when
// it failed, they are skipped, saying why, instead of each failing on its
// own for the same cause. A note from another run counts for nothing.

#include <string>

// Notes in `file` whether the set-up case passed in this run.
void note_set_up_outcome(const std::string& file, bool passed);

// Whether `file` notes that the set-up case failed in this run.
bool set_up_failed_in_this_run(const std::string& file);

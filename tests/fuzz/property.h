#pragma once

#include <cstdio>
#include <cstdlib>

// Ends the run at an input that breaks `property`, naming it: libFuzzer then
// keeps the input in a file, and a replay of the corpus fails on it.
inline void require(bool holds, const char* property)
{
    if (holds)
        return;
    std::fprintf(stderr, "The input breaks this: %s\n", property);
    std::abort();
}

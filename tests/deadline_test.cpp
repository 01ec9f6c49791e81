// The time a key's bytes have: correct however far a deadline lies behind,
// with no product of seconds that a 32-bit long would overflow.

#include "deadline.h"

#include <gtest/gtest.h>

namespace {

// Rows fill these fields by position, and three of them share one type, so swapping two members
// would still compile and silently change what each row means.
struct time_case {
    const char* what;
    timespec deadline;
    timespec now;
    timespec left;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// time_case; without it a failing case prints as raw bytes.
void PrintTo(const time_case& c, std::ostream* out) { *out << c.what; }

class time_until_deadline : public testing::TestWithParam<time_case> { };

TEST_P(time_until_deadline, is_what_is_left_and_none_once_it_has_passed)
{
    const timespec left = time_until(GetParam().deadline, GetParam().now);
    EXPECT_EQ(left.tv_sec, GetParam().left.tv_sec);
    EXPECT_EQ(left.tv_nsec, GetParam().left.tv_nsec);
}

// From 100.95 s to 101.05 s the nanoseconds differ by -900'000'000, so a second is borrowed,
// leaving 0 s and 100'000'000 ns. The last row's 10'000'000'000 s needs a 64-bit time_t, since
// braces reject narrowing.
INSTANTIATE_TEST_SUITE_P(deadlines, time_until_deadline,
    testing::Values(
        time_case{"a tenth of a second ahead", {100, 200'000'000}, {100, 100'000'000}, {0, 100'000'000}},
        time_case{"ahead across a second", {101, 50'000'000}, {100, 950'000'000}, {0, 100'000'000}},
        time_case{"seconds ahead", {105, 0}, {100, 999'999'999}, {4, 1}},
        time_case{"now", {100, 5}, {100, 5}, {0, 0}},
        time_case{"a nanosecond behind", {100, 5}, {100, 6}, {0, 0}},
        time_case{"3 s behind, as after a stop", {100, 0}, {103, 0}, {0, 0}},
        time_case{
            "behind by more than a 32-bit long holds in nanoseconds", {100, 0}, {102, 200'000'000}, {0, 0}},
        time_case{
            "behind by more than a 64-bit long holds in nanoseconds", {0, 0}, {10'000'000'000, 0}, {0, 0}}));

TEST(later_by, carries_into_the_seconds)
{
    const timespec later = later_by({7, 950'000'000}, 100'000'000);
    EXPECT_EQ(later.tv_sec, 8);
    EXPECT_EQ(later.tv_nsec, 50'000'000);
    const timespec same_second = later_by({7, 100}, 100'000'000);
    EXPECT_EQ(same_second.tv_sec, 7);
    EXPECT_EQ(same_second.tv_nsec, 100'000'100);
    // A whole second is carried too: a timespec holds less than a second of nanoseconds.
    const timespec whole_second = later_by({7, 900'000'000}, 100'000'000);
    EXPECT_EQ(whole_second.tv_sec, 8);
    EXPECT_EQ(whole_second.tv_nsec, 0);
}

} // namespace

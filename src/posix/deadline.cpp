/*
 * Adds and subtracts clock times field by field, carrying or borrowing one second to keep the
 * nanoseconds below a full second.
 */
#include "deadline.h"

namespace {

constexpr long one_second_ns = 1'000'000'000L;

} // namespace

timespec later_by(timespec moment, long nanoseconds)
{
    moment.tv_nsec += nanoseconds;
    if (moment.tv_nsec >= one_second_ns) {
        ++moment.tv_sec;
        moment.tv_nsec -= one_second_ns;
    }
    return moment;
}

timespec time_until(const timespec& deadline, const timespec& now)
{
    const bool passed
        = deadline.tv_sec < now.tv_sec || (deadline.tv_sec == now.tv_sec && deadline.tv_nsec <= now.tv_nsec);
    if (passed)
        return {0, 0};
    timespec left{deadline.tv_sec - now.tv_sec, deadline.tv_nsec - now.tv_nsec};
    // From 1.9 s to 3.1 s the fields give 2 s and -800,000,000 ns; borrowing makes that 1 s and
    // 200,000,000 ns.
    if (left.tv_nsec < 0) {
        --left.tv_sec;
        left.tv_nsec += one_second_ns;
    }
    return left;
}

#pragma once

// Points on the monotonic clock, for the time a key's bytes have. Nothing
// here multiplies seconds: a long holds only 32 bits on some systems, and a
// deadline may lie any time behind, as after a long stop.

#include <ctime>

// `moment` and `nanoseconds`, less than a second, later.
timespec later_by(timespec moment, long nanoseconds);

// The time from `now` to `deadline`; none once it has passed.
timespec time_until(const timespec& deadline, const timespec& now);

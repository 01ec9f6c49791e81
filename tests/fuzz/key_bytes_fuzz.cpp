// The bytes a terminal sends, read as keys one after another, the way the
// key wait reads them: each key ends within key_bytes::longest_key bytes,
// takes exactly the bytes fed to it up to its end, and ends there again
// when its own bytes are read once more as a key of their own.

#include "key_bytes.h"
#include "property.h"

#include <cstddef>
#include <cstdint>

namespace {

// Feeds `data` from its start to a new key until the key is whole, and
// returns how many bytes it took; `size` + 1 when the bytes ran out first.
std::size_t key_length(const std::uint8_t* data, std::size_t size)
{
    key_bytes key;
    for (std::size_t fed = 1; fed <= size; ++fed) {
        const bool whole = key.take(data[fed - 1]);
        require(key.size() == fed, "a key holds exactly the bytes fed to it");
        if (whole)
            return fed;
        require(fed < key_bytes::longest_key, "a key ends within longest_key bytes");
    }
    return size + 1;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    std::size_t start = 0;
    while (start < size) {
        const std::size_t length = key_length(data + start, size - start);
        if (length > size - start)
            break; // the last key, cut short by the end of the input
        // Read again by itself, the key is the same key: nothing before its
        // last byte ends it, and no state is left over from another key.
        require(
            key_length(data + start, length) == length, "a whole key, read again alone, ends where it ended");
        start += length;
    }
    return 0;
}

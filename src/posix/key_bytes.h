#pragma once

#include <cstddef>

// Tells where the bytes of one key press end, so that the key wait takes the
// whole key and not a byte of what is typed after it. A terminal cannot take
// a byte back: a byte that cannot belong to the key ends it and is taken with
// it. The reader feeds bytes as they come, and ends a key that is not whole
// within its deadline (a lone Escape, a cut sequence) itself.
//
// A key is one of:
//   a plain byte, or a byte that starts no UTF-8 character (0x80-0xBF, 0xF8-0xFF);
//   a UTF-8 character, by its lead byte's length, its continuation bytes checked;
//   ESC [, parameters and intermediates, and a final byte from @ to ~, or
//     rxvt's $ (Shift+Insert is ESC [ 2 $); the Linux console's ESC [ [ and one byte;
//   ESC O, digits and semicolons (a modifier), and one byte;
//   Alt and a key: ESC and any of the above, ESC ESC and a sequence or nothing.
class key_bytes {
public:
    // Takes the next byte of the key; true once the key is whole.
    bool take(unsigned char byte);
    std::size_t size() const { return length; }

    // Longer than any key a terminal sends; a sequence this long ends here.
    static constexpr std::size_t longest_key = 32;

private:
    enum class state {
        first,
        after_escape,
        control_sequence_start,
        control_sequence,
        linux_function_key,
        ss3,
        utf8
    };
    bool alt = false;
    state now = state::first;
    int continuation_bytes = 0;
    std::size_t length = 0;
};

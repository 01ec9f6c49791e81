#include "key_bytes.h"

namespace {

constexpr unsigned char escape = 0x1b;

// How many continuation bytes follow a UTF-8 lead byte; 0 for a byte that
// starts no character of several bytes.
int continuation_bytes_after(unsigned char lead)
{
    if (lead >= 0xF8 || lead < 0xC0)
        return 0;
    if (lead >= 0xF0)
        return 3;
    return lead >= 0xE0 ? 2 : 1;
}

// The bytes between ESC [ and a control sequence's final byte.
bool is_parameter_or_intermediate(unsigned char byte) { return byte >= 0x20 && byte <= 0x3F; }

} // namespace

bool key_bytes::take(unsigned char byte)
{
    if (++length == longest_key)
        return true;
    switch (now) {
    case state::after_escape:
        if (byte == '[') {
            now = state::control_sequence_start;
            return false;
        }
        if (byte == 'O') {
            now = state::ss3;
            return false;
        }
        if (alt) // Alt with a sequence: ESC ESC and no second Alt
            return true;
        // Alt and a key, read as any key is from its first byte.
        alt = true;
        [[fallthrough]];
    case state::first:
        if (byte == escape) {
            now = state::after_escape;
            return false;
        }
        continuation_bytes = continuation_bytes_after(byte);
        now = state::utf8;
        return continuation_bytes == 0;
    case state::control_sequence_start:
        if (byte == '[') {
            now = state::linux_function_key;
            return false;
        }
        now = state::control_sequence;
        [[fallthrough]];
    case state::control_sequence:
        return !is_parameter_or_intermediate(byte) || byte == '$';
    case state::ss3:
        return !((byte >= '0' && byte <= '9') || byte == ';');
    case state::linux_function_key:
        return true;
    case state::utf8:
        return (byte & 0xC0) != 0x80 || --continuation_bytes == 0;
    }
    return true;
}

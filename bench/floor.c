/* The least a program can spend on even_echo's dialogue: raw system calls,
 * no stdio. The benchmark links it statically, as a static-pie and
 * dynamically, and measures each shipped even_echo against the one linked
 * the same way. */
#include <fcntl.h>
#include <string.h>
#include <termios.h>
#include <unistd.h>

static void put(const char* text, size_t length) { (void)!write(1, text, length); }
/* A literal text, its length counted by the compiler. */
#define put_text(text) put(text, sizeof text - 1)

int main(void)
{
    char block[4096], line[83], echoed[2 * sizeof line];
    size_t length = 0, echoed_length = 0;
    ssize_t got;
    int held_code = 1, line_ended = 0;

    put_text("Input string: \n");
    while (!line_ended && (got = read(0, block, sizeof block)) > 0) {
        const char* end = memchr(block, '\n', (size_t)got);
        size_t take = end ? (size_t)(end - block) : (size_t)got;
        line_ended = end != NULL;
        if (take > sizeof line - length)
            take = sizeof line - length;
        memcpy(line + length, block, take);
        length += take;
    }
    for (size_t i = 0; i < length; ++i) {
        if (line[i] != ' ')
            held_code = (unsigned char)line[i];
        if (held_code % 2 == 0) {
            echoed[echoed_length++] = line[i];
            echoed[echoed_length++] = ' ';
        }
    }
    put(echoed, echoed_length);
    put_text("\nPress any key ... \n");

    int console = open("/dev/tty", O_RDWR | O_NOCTTY);
    struct termios saved, raw;
    if (console >= 0 && tcgetattr(console, &saved) == 0) {
        raw = saved;
        raw.c_lflag &= ~(tcflag_t)(ICANON | ECHO | ISIG);
        tcsetattr(console, TCSANOW, &raw);
        (void)!read(console, block, sizeof block);
        tcsetattr(console, TCSAFLUSH, &saved);
    }
    return 0;
}

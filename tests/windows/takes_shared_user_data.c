// Preloaded into wine, takes the page where wine puts the shared user data,
// as a heap placed there by chance does: wine then ends before the program.

#include <sys/mman.h>

__attribute__((constructor)) static void take_shared_user_data(void)
{
    mmap((void*)0x7ffe0000, 0x1000, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
}

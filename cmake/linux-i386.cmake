set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR i686)
set(CMAKE_CXX_COMPILER i686-linux-gnu-g++)
# What runs the programs built here where the kernel cannot (an x86-64
# kernel built without 32-bit support): qemu's user mode.
set(EVEN_ECHO_EMULATOR qemu-i386)

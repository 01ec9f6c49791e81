set(CMAKE_SYSTEM_NAME Linux)
set(CMAKE_SYSTEM_PROCESSOR aarch64)
set(CMAKE_CXX_COMPILER aarch64-linux-gnu-g++)
# What runs the programs built here where the kernel cannot: qemu's user mode.
set(EVEN_ECHO_EMULATOR qemu-aarch64)

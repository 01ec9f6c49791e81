# Runs tests of the Windows builds here, under wine. A wine prefix (the
# Windows system wine runs programs in) takes some 700 MB, and 1.3 GB with
# its 32-bit half, so there is one per architecture in the user's cache
# directory, outside the source tree, made once and shared by every tree and
# run: tests/windows/under_wine.sh has the runs take turns on it.
if(DEFINED ENV{XDG_CACHE_HOME})
  set(wine_prefixes $ENV{XDG_CACHE_HOME}/even_echo)
else()
  set(wine_prefixes $ENV{HOME}/.cache/even_echo)
endif()
find_program(WINE64 wine64 HINTS /usr/lib/wine)

option(EVEN_ECHO_X86_IN_NAMESPACE
       "The kernel runs no 32-bit program: run the 32-bit one in a namespace of its own, under qemu-i386" OFF)
# QEMU before 8.1 looks for free address space a page at a time, and the
# 32-bit wine, which reserves most of it, then takes some 45 s a start, where
# 8.1 and later take half a second: scripts/check.sh names a recent one here.
set(EVEN_ECHO_QEMU_I386 "" CACHE FILEPATH "qemu-i386 for the namespace; empty: the one on PATH")
# Under emulation a start of the 32-bit program takes some 100 times what it
# takes natively, and more on a busy machine; native runs keep their own
# short deadlines.
set(emulated_run_deadline 60)

# Adds the test `name`, whose command (the rest of the arguments) runs
# Windows programs of one architecture, x64 or x86, under wine64, which
# hands a 32-bit program to wine's 32-bit loader. An x86 test runs in the
# namespace under qemu-i386 where the kernel runs no 32-bit program, or
# where the word EMULATED among the arguments asks for it.
function(add_wine_test name architecture)
  cmake_parse_arguments(PARSE_ARGV 2 wine EMULATED "" "")
  if(NOT WINE64)
    message(FATAL_ERROR "wine64 is needed to run the Windows build's tests")
  endif()
  # How the shared prefix is found complete, made and made again, with a
  # wine of its own that only makes files: once in each tree that uses it.
  if(NOT TEST wine_prefix)
    add_test(NAME wine_prefix COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/under_wine_test.sh
                                      ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/under_wine.sh)
  endif()
  set(command ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/under_wine.sh ${architecture} ${wine_prefixes}/${architecture}
              ${WINE64})
  list(APPEND command ${wine_UNPARSED_ARGUMENTS})
  if(architecture STREQUAL x86 AND (EVEN_ECHO_X86_IN_NAMESPACE OR wine_EMULATED))
    add_test(NAME ${name} COMMAND ${CMAKE_CURRENT_FUNCTION_LIST_DIR}/i386_namespace.sh ${command})
    # In the UTF-8 locale many machines and CI runners set, where emulated
    # 32-bit wine once started no program at all.
    set(timeout 1800)
    set_tests_properties(${name} PROPERTIES ENVIRONMENT
                         "EVEN_ECHO_RUN_DEADLINE=${emulated_run_deadline};LC_ALL=C.UTF-8")
    if(EVEN_ECHO_QEMU_I386)
      set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "EVEN_ECHO_QEMU_I386=${EVEN_ECHO_QEMU_I386}")
    endif()
  else()
    add_test(NAME ${name} COMMAND ${command})
    set(timeout 600)
  endif()
  # under_wine.sh ends the test command itself a little before ctest would,
  # so that a run that hangs says so, with wine's last words.
  set_tests_properties(${name} PROPERTIES TIMEOUT ${timeout})
  set_property(TEST ${name} APPEND PROPERTY ENVIRONMENT "EVEN_ECHO_WINE_TEST_TIMEOUT=${timeout}")
  # Runs on one prefix take turns (under_wine.sh's flock); told so, ctest
  # runs others meanwhile instead of counting the wait against the timeout.
  set_property(TEST ${name} APPEND PROPERTY RESOURCE_LOCK wine_prefix_${architecture})
endfunction()

# Runs tests of the Windows builds here, under wine. A wine prefix (the
# Windows system wine runs programs in) takes some 700 MB, so each lives in
# the user's cache directory, not in the source tree: one per source tree and
# architecture, so that checks of two clones never share a wine server.
if(DEFINED ENV{XDG_CACHE_HOME})
  set(wine_prefixes $ENV{XDG_CACHE_HOME}/even_echo)
else()
  set(wine_prefixes $ENV{HOME}/.cache/even_echo)
endif()
string(MAKE_C_IDENTIFIER ${PROJECT_SOURCE_DIR} source_key)

# Finds WINE<bits>, the loader of 32- or 64-bit Windows programs.
function(find_wine bits)
  if(bits EQUAL 32)
    find_program(WINE32 wine HINTS /usr/lib/wine REQUIRED)
  else()
    find_program(WINE64 wine64 HINTS /usr/lib/wine REQUIRED)
  endif()
endfunction()

# Runs the tests named after `bits` in the wine prefix for that many bits,
# with one wine server for them all: a client that starts while the last
# one's server is shutting down loses its connection. The server and its
# services keep running, so their output must not hold the test run open. A
# server left by an interrupted run is stopped first.
function(run_under_wine bits)
  find_program(WINESERVER wineserver HINTS /usr/lib/wine REQUIRED)
  set(start wine${bits}_server_start)
  set(stop wine${bits}_server_stop)
  add_test(NAME ${start}
           COMMAND sh -c "{ mkdir -p \"$WINEPREFIX\" && \"$0\" --kill; \"$0\" --wait; \"$0\" --persistent && \"$1\" wineboot; } >/dev/null 2>&1 </dev/null"
                   ${WINESERVER} ${WINE${bits}})
  add_test(NAME ${stop} COMMAND ${WINESERVER} --kill)
  set_tests_properties(${start} PROPERTIES FIXTURES_SETUP wine${bits})
  set_tests_properties(${stop} PROPERTIES FIXTURES_CLEANUP wine${bits})
  set_tests_properties(${ARGN} PROPERTIES FIXTURES_REQUIRED wine${bits} TIMEOUT 600)
  set_property(TEST ${start} ${stop} ${ARGN} APPEND PROPERTY ENVIRONMENT
               "WINEPREFIX=${wine_prefixes}/${source_key}_win${bits};WINEARCH=win${bits};WINEDEBUG=-all")
endfunction()

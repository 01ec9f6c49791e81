# Checks a Windows executable: the expected file FORMAT (pei-i386 is a PE32
# executable for the Intel 80386); no time stamp, so that two builds agree;
# imports from Windows' own DLLs only, so that it runs on a bare Windows;
# loaded at a random address with no executable data (ASLR and DEP); and a
# version resource, read back with WINDRES, that names the product, its
# VERSION, DESCRIPTION and COPYRIGHT.
execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers
                COMMAND_ERROR_IS_FATAL ANY)
if(NOT headers MATCHES "file format ${FORMAT}\n")
  message(FATAL_ERROR "${PROGRAM} is not ${FORMAT}:\n${headers}")
endif()
if(NOT headers MATCHES "Time/Date\t+Thu Jan  1 00:00:00 1970\n")
  string(REGEX MATCH "Time/Date[^\n]*" stamp "${headers}")
  message(FATAL_ERROR "${PROGRAM} carries a time stamp: ${stamp}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
list(TRANSFORM imports REPLACE "DLL Name: " "")
list(REMOVE_ITEM imports KERNEL32.dll msvcrt.dll)
if(imports)
  message(FATAL_ERROR "${PROGRAM} imports DLLs that Windows does not ship: ${imports}")
endif()

# 64-bit Windows gives the full 64-bit address range to ASLR only when asked.
set(flags DYNAMIC_BASE NX_COMPAT)
if(FORMAT STREQUAL pei-x86-64)
  list(APPEND flags HIGH_ENTROPY_VA)
endif()
string(REGEX MATCH "DllCharacteristics[^\n]*\n(\t+[A-Z_]+\n)*" characteristics "${headers}")
foreach(flag IN LISTS flags)
  if(NOT characteristics MATCHES "\t${flag}\n")
    message(FATAL_ERROR "${PROGRAM} lacks ${flag}:\n${characteristics}")
  endif()
endforeach()

execute_process(COMMAND ${WINDRES} --input ${PROGRAM} --output-format rc OUTPUT_VARIABLE resources
                COMMAND_ERROR_IS_FATAL ANY)
string(REPLACE "." ", " numeric_version "${VERSION}")
foreach(expected "FILEVERSION ${numeric_version}, 0" "PRODUCTVERSION ${numeric_version}, 0"
                 "VALUE \"ProductName\", \"even_echo\"" "VALUE \"FileDescription\", \"${DESCRIPTION}\""
                 "VALUE \"FileVersion\", \"${VERSION}\"" "VALUE \"ProductVersion\", \"${VERSION}\""
                 "VALUE \"LegalCopyright\", \"${COPYRIGHT}\"")
  string(FIND "${resources}" "${expected}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "${PROGRAM}'s version resource lacks ${expected}:\n${resources}")
  endif()
endforeach()
message(STATUS "${PROGRAM}: ${FORMAT}, ${flags}, imports from KERNEL32.dll and msvcrt.dll only, "
               "version resource ${VERSION}")

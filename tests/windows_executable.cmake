# Checks a Windows executable: the expected file FORMAT (pei-i386 is a PE32
# executable for the Intel 80386), and imports from Windows' own DLLs only,
# so that it runs on a bare Windows.
execute_process(COMMAND ${OBJDUMP} -p ${PROGRAM} OUTPUT_VARIABLE headers COMMAND_ERROR_IS_FATAL ANY)
if(NOT headers MATCHES "file format ${FORMAT}\n")
  message(FATAL_ERROR "${PROGRAM} is not ${FORMAT}:\n${headers}")
endif()
string(REGEX MATCHALL "DLL Name: [^\n]+" imports "${headers}")
list(TRANSFORM imports REPLACE "DLL Name: " "")
list(REMOVE_ITEM imports KERNEL32.dll msvcrt.dll)
if(imports)
  message(FATAL_ERROR "${PROGRAM} imports DLLs that Windows does not ship: ${imports}")
endif()
message(STATUS "${PROGRAM}: ${FORMAT}, imports from KERNEL32.dll and msvcrt.dll only")

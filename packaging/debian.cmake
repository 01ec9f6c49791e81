# The .deb, built as Debian builds its packages: compiled and linked with
# the flags of dpkg-buildflags, all of its hardening included, and linked
# dynamically, its Depends computed from what the program needs.
# Added before what the builder set (optimize=+lto, say), which so has the
# last word.
set(ENV{DEB_BUILD_MAINT_OPTIONS} "hardening=+all $ENV{DEB_BUILD_MAINT_OPTIONS}")
# This dpkg (1.21) leaves these two out of hardening=+all.
set(ENV{DEB_CXXFLAGS_MAINT_APPEND} "-fstack-clash-protection -fcf-protection $ENV{DEB_CXXFLAGS_MAINT_APPEND}")
# dpkg-buildflags maps its working directory, the source, out of the debug
# information; the build folder goes too, so that two builds agree.
foreach(kind CPPFLAGS CXXFLAGS LDFLAGS)
  execute_process(COMMAND dpkg-buildflags --get ${kind} WORKING_DIRECTORY ${PROJECT_SOURCE_DIR}
                  OUTPUT_VARIABLE ${kind} OUTPUT_STRIP_TRAILING_WHITESPACE COMMAND_ERROR_IS_FATAL ANY)
endforeach()
string(APPEND CMAKE_CXX_FLAGS " ${CPPFLAGS} ${CXXFLAGS} -ffile-prefix-map=${PROJECT_BINARY_DIR}=.")
string(APPEND CMAKE_EXE_LINKER_FLAGS " ${LDFLAGS}")

# The manual page and the changelog gzipped as Debian ships them, with no
# name or time stamp inside.
foreach(file doc/even_echo.1 packaging/changelog)
  cmake_path(GET file FILENAME name)
  add_custom_command(OUTPUT ${name}.gz COMMAND gzip -9nc ${PROJECT_SOURCE_DIR}/${file} > ${name}.gz
                     DEPENDS ${file})
  list(APPEND gzipped ${CMAKE_CURRENT_BINARY_DIR}/${name}.gz)
endforeach()
add_custom_target(gzipped_docs ALL DEPENDS ${gzipped})

# The licence in Debian's machine-readable form: Debian calls MIT's
# wording Expat.
file(READ LICENSE license)
string(REGEX REPLACE "^.*Copyright [^\n]+\n\n" "" terms "${license}")
string(STRIP "${terms}" terms)
string(REPLACE "\n\n" "\n.\n" terms "${terms}")
string(REPLACE "\n" "\n " terms "${terms}")
string(REGEX REPLACE "^Copyright \\(c\\) " "" holder "${copyright}")
file(WRITE ${CMAKE_CURRENT_BINARY_DIR}/copyright
     "Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/
Upstream-Name: even_echo

Files: *
Copyright: ${holder}
License: Expat
 ${terms}
")

install(TARGETS even_echo)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/even_echo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/changelog.gz ${CMAKE_CURRENT_BINARY_DIR}/copyright
        DESTINATION ${CMAKE_INSTALL_DATADIR}/doc/even-echo)

set(CPACK_GENERATOR DEB)
set(CPACK_DEBIAN_PACKAGE_NAME even-echo) # Debian names allow no underscore
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION utils)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_PACKAGE_DESCRIPTION "even_echo asks for one line, echoes back the bytes of it whose codes are
even, each followed by a space, then waits for one key press. A space is
echoed when the last byte before it that is not a space was echoed.")

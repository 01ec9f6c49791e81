# Packs what the build tree BUILD installs into BUILD/ARCHIVE, a .tar.gz or
# a .zip, under one folder named like it, the same bytes whoever builds it:
# every file dated DATE, owned by root (the zip records no owner), with the
# modes the install sets, whatever the umask. There is no directory entry:
# extracted into /usr/local, the archive leaves the owner, mode and date of
# the directories already there as they were.
# With SOURCE, a .tar.gz of that source tree instead, the source archive the
# RPM is built from: every file but git's and those .gitignore names (the
# build trees), each read by all and written by its owner alone, executable
# where it was, whatever the umask of the checkout. rpmbuild -tb takes the
# archive's first file with the ending RPM gives its build recipes for the
# recipe, so packaging/even_echo.rpm-recipe goes in at the top, so named.
# An ARCHIVE ending in .msi is the Windows installer of the files instead,
# made by wixl from the WiX source WXS for the architecture ARCH (x86, x64);
# its files are dated DATE too, but wixl dates the installer itself, and
# gives it a package code of its own, when it makes it.
string(REGEX REPLACE "\\.(tar\\.gz|zip|msi)$" "" folder ${ARCHIVE})
execute_process(COMMAND date -d ${DATE} +%s OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                COMMAND_ERROR_IS_FATAL ANY)
# Windows' strip dates the executable it rewrites by this, else by the clock.
set(ENV{SOURCE_DATE_EPOCH} ${epoch})
set(stage ${BUILD}/${ARCHIVE}.files)
file(REMOVE_RECURSE ${stage} ${BUILD}/${ARCHIVE})
if(DEFINED SOURCE)
  # .gitignore's patterns, which all start at the top, as anchored expressions.
  file(STRINGS ${SOURCE}/.gitignore ignored REGEX "^/")
  list(TRANSFORM ignored REPLACE "^/(.*[^/])/?$" "^\\1(/|$)")
  list(TRANSFORM ignored REPLACE "\\." "\\\\.")
  list(TRANSFORM ignored REPLACE "\\*" "[^/]*")
  file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${SOURCE} ${SOURCE}/*)
  # .git is a file in a worktree of git's.
  foreach(pattern IN ITEMS "^\\.git(/|$)" ${ignored})
    list(FILTER files EXCLUDE REGEX "${pattern}")
  endforeach()
  execute_process(COMMAND tar --create --format=ustar --no-recursion --owner=0 --group=0 --numeric-owner
                              --mtime=@${epoch} --mode=u=rwX,go=rX
                              "--transform=s,^packaging/even_echo\\.rpm-recipe$,even_echo.spec,;s,^,${folder}/,"
                              ${files}
                  COMMAND gzip -9n
                  WORKING_DIRECTORY ${SOURCE} OUTPUT_FILE ${BUILD}/${ARCHIVE} COMMAND_ERROR_IS_FATAL ANY)
  return()
endif()
# All is in one component; installing it by name keeps the install_manifest.txt
# of an install the builder made.
execute_process(COMMAND ${CMAKE_COMMAND} --install ${BUILD} --component Unspecified --strip
                        --prefix ${stage}/${folder}
                OUTPUT_QUIET COMMAND_ERROR_IS_FATAL ANY)
file(GLOB_RECURSE files LIST_DIRECTORIES false RELATIVE ${stage} ${stage}/*)
if(ARCHIVE MATCHES "msi$")
  # Looked for now, not when the tree was configured: it may have been
  # installed since.
  find_program(WIXL wixl)
  if(NOT WIXL)
    message(FATAL_ERROR "The installer is made by wixl: Debian's package wixl, Fedora's msitools")
  endif()
  execute_process(COMMAND touch -d @${epoch} ${files} WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
  # wixl takes the files by paths relative to where it runs.
  execute_process(COMMAND ${WIXL} --arch ${ARCH} -D Arch=${ARCH} -D Version=${VERSION} -D Files=${folder}
                          --output ${BUILD}/${ARCHIVE} ${WXS} WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
elseif(ARCHIVE MATCHES "zip$")
  # A zip holds local times: read in UTC, they are the same in every zone.
  execute_process(COMMAND touch -d @${epoch} ${files} WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
  execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC0 zip -X -q -9 ${BUILD}/${ARCHIVE} ${files}
                  WORKING_DIRECTORY ${stage} COMMAND_ERROR_IS_FATAL ANY)
else()
  execute_process(COMMAND tar --create --format=ustar --no-recursion --owner=0 --group=0 --numeric-owner
                              --mtime=@${epoch} ${files}
                  COMMAND gzip -9n
                  WORKING_DIRECTORY ${stage} OUTPUT_FILE ${BUILD}/${ARCHIVE} COMMAND_ERROR_IS_FATAL ANY)
endif()
file(REMOVE_RECURSE ${stage})

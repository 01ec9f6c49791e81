# Read by cpack before it packs: every file in a package is dated by
# SOURCE_DATE_EPOCH, so that two builds of one commit agree byte for byte.
# Unless the builder sets it, it is the time of the last commit, or, where
# there is no git history (a source tarball), the date of the first release.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  set(source ${CMAKE_CURRENT_LIST_DIR}/..)
  set(last_commit "")
  if(EXISTS ${source}/.git)
    execute_process(COMMAND git log -1 --format=%ct WORKING_DIRECTORY ${source}
                    OUTPUT_VARIABLE last_commit OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
  endif()
  if(last_commit STREQUAL "")
    set(last_commit 1797328800) # 2026-12-15 10:00 UTC
  endif()
  set(ENV{SOURCE_DATE_EPOCH} ${last_commit})
endif()

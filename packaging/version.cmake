# The Debian package's version of a git revision, made so that a later commit
# always sorts higher for dpkg and apt (an upgrade never goes backwards):
#
#   below any release tag   0~git<commits>.<date>.<hash>   0~git1234.20261217.88371dd
#   after a tag v1.2        1.2+<commits since>.<date>.<hash>   1.2+3.20261217.88371dd
#   on the tag itself       1.2
#
# <commits> is the number of commits the revision holds (or since the tag),
# which grows with every commit on a branch; <date> is the commit's date in
# UTC, which orders commits of different branches with the same count; the
# hash only tells the commit. "+" sorts below ".", so 1.2+3... stays below a
# release 1.2.1. A working tree with changes adds ".dirty" to HEAD's version.
#
#   include(version.cmake)
#   kestrune_package_version(v "${CMAKE_SOURCE_DIR}" HEAD)  # v_VERSION, v_DATE
#
# v_DATE is the commit's date as a Debian changelog wants it. Both are empty
# where git or the repository is missing. As a script, it prints the
# version: cmake -DSOURCE_DIR=dir -DREVISION=rev -P version.cmake
function(kestrune_package_version prefix dir rev)
  set(${prefix}_VERSION "" PARENT_SCOPE)
  set(${prefix}_DATE "" PARENT_SCOPE)
  find_program(KESTRUNE_GIT git)
  if(NOT KESTRUNE_GIT)
    return()
  endif()
  macro(git out)
    execute_process(COMMAND ${CMAKE_COMMAND} -E env TZ=UTC LC_ALL=C ${KESTRUNE_GIT} ${ARGN}
      WORKING_DIRECTORY "${dir}" OUTPUT_VARIABLE ${out} RESULT_VARIABLE rc
      OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET)
    if(NOT rc EQUAL 0)
      set(${out} "")
    endif()
  endmacro()

  git(hash rev-parse --short=7 --verify "${rev}^{commit}")
  if(hash STREQUAL "")
    return()
  endif()
  git(date show -s --format=%cd --date=format-local:%Y%m%d "${rev}")
  git(changelogDate show -s --format=%cd "--date=format-local:%a, %d %b %Y %H:%M:%S +0000" "${rev}")
  git(tag describe --tags --abbrev=0 --match v[0-9]* "${rev}")
  if(tag STREQUAL "")
    git(count rev-list --count "${rev}")
    set(version "0~git${count}.${date}.${hash}")
  else()
    git(count rev-list --count "${tag}..${rev}")
    string(REGEX REPLACE "^v" "" version "${tag}")
    if(NOT count EQUAL 0)
      string(APPEND version "+${count}.${date}.${hash}")
    endif()
  endif()
  if(rev STREQUAL "HEAD")
    git(changes status --porcelain --untracked-files=no)
    if(NOT changes STREQUAL "")
      string(APPEND version ".dirty")
    endif()
  endif()
  # Only what a Debian version may hold.
  string(REGEX REPLACE "[^A-Za-z0-9.+~]" "." version "${version}")
  set(${prefix}_VERSION "${version}" PARENT_SCOPE)
  set(${prefix}_DATE "${changelogDate}" PARENT_SCOPE)
endfunction()

if(CMAKE_SCRIPT_MODE_FILE STREQUAL CMAKE_CURRENT_LIST_FILE)
  if(NOT REVISION)
    set(REVISION HEAD)
  endif()
  kestrune_package_version(v "${SOURCE_DIR}" "${REVISION}")
  execute_process(COMMAND ${CMAKE_COMMAND} -E echo "${v_VERSION}")
endif()

# The Debian package's version of a git revision, made so that a later commit
# sorts higher for dpkg and apt (an upgrade never goes backwards), whether the
# build came from a full or a shallow clone:
#
#   below any release tag   0~git<date>.<time>.<hash>          0~git20261217.141942.88371dd
#   after a tag v1.2        1.2+<date>.<time>.<hash>           1.2+20261217.141942.88371dd
#   on the tag itself       1.2
#
# <date>.<time> is the commit's committer time in UTC (YYYYMMDD.HHMMSS), which
# a commit carries itself: a clone of any depth reads the same, where a count
# of commits is only what the clone holds (1 in a --depth 1 clone). Git sets
# it at every commit, rebase and merge, so each commit on a branch is later
# than its parent; two commits of the same second are ordered by hash only.
# Versions of the earlier form 0~git<count>.<date>.<hash> sort below these
# (a count of a few hundred against an eight-digit date). "+" sorts below
# ".", so 1.2+... stays below a release 1.2.1. A working tree with changes
# adds ".dirty" to HEAD's version.
#
# A release tag is seen only when the clone holds the tagged commit: a
# shallow clone that does not reach it builds 0~git..., which sorts below
# that release and its later builds. Build those from a clone that holds the
# tag (git fetch --unshallow --tags).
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
  git(time show -s --format=%cd --date=format-local:%Y%m%d.%H%M%S "${rev}")
  git(changelogDate show -s --format=%cd "--date=format-local:%a, %d %b %Y %H:%M:%S +0000" "${rev}")
  git(tag describe --tags --abbrev=0 --match v[0-9]* "${rev}")
  if(tag STREQUAL "")
    set(version "0~git${time}.${hash}")
    git(shallow rev-parse --is-shallow-repository)
    if(shallow STREQUAL "true")
      message(NOTICE "Package version ${version}: this clone is shallow, so a release tag "
        "beyond its depth is not seen (git fetch --unshallow --tags)")
    endif()
  else()
    git(tagged rev-parse --verify "${tag}^{commit}")
    git(commit rev-parse --verify "${rev}^{commit}")
    string(REGEX REPLACE "^v" "" version "${tag}")
    if(NOT tagged STREQUAL commit)
      string(APPEND version "+${time}.${hash}")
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

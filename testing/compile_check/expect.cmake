# Run by CTest for one compile check: builds the case's target and compares
# the outcome with EXPECT (empty: it must compile; otherwise the build must
# fail and its output match EXPECT, so that an unrelated failure does not
# pass for the expected one).
#   cmake -DBUILD_DIR=<dir> -DTARGET=<target> -DCONFIG=<config> -DOBJECTS=<files>
#         -DEXPECT=<regex> -P expect.cmake
set(ENV{LC_ALL} C)  # the compiler's messages in English, quotes in ASCII
# Compiled every time: an object left by an earlier build that succeeded
# would otherwise pass for a build that fails.
file(REMOVE ${OBJECTS})
execute_process(
  COMMAND ${CMAKE_COMMAND} --build ${BUILD_DIR} --target ${TARGET} --config ${CONFIG}
  RESULT_VARIABLE rc OUTPUT_VARIABLE out ERROR_VARIABLE out)
if(EXPECT STREQUAL "")
  if(NOT rc EQUAL 0)
    message(FATAL_ERROR "${TARGET}: expected to compile, but:\n${out}")
  endif()
elseif(rc EQUAL 0)
  message(FATAL_ERROR "${TARGET}: compiled, but should fail with \"${EXPECT}\"")
elseif(NOT out MATCHES "${EXPECT}")
  message(FATAL_ERROR "${TARGET}: failed, but not with \"${EXPECT}\":\n${out}")
else()
  message(STATUS "${TARGET}: refused as expected (${EXPECT})")
endif()

# kestrune_library(NAME <target> SOURCES ... DEPS ...)
#   One library per directory; the repo root is the include root, so headers
#   are included as "errors/errors.h", "logger/logger.h" and so on.
function(kestrune_library)
  cmake_parse_arguments(A "" "NAME" "SOURCES;DEPS" ${ARGN})
  add_library(${A_NAME} STATIC ${A_SOURCES})
  target_include_directories(${A_NAME} PUBLIC ${CMAKE_SOURCE_DIR})
  target_compile_options(${A_NAME} PRIVATE ${KESTRUNE_WARNINGS})
  target_link_libraries(${A_NAME} PUBLIC ${A_DEPS})
endfunction()

# kestrune_test(NAME <target> SOURCES ... DEPS ... [LABELS ...] [TIMEOUT s])
#   A GoogleTest binary registered with CTest, one CTest entry per binary so
#   fixtures that start servers start them once.
function(kestrune_test)
  cmake_parse_arguments(A "" "NAME;TIMEOUT" "SOURCES;DEPS;LABELS" ${ARGN})
  add_executable(${A_NAME} ${A_SOURCES})
  target_compile_options(${A_NAME} PRIVATE ${KESTRUNE_WARNINGS})
  target_link_libraries(${A_NAME} PRIVATE ${A_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
  add_test(NAME ${A_NAME} COMMAND ${A_NAME})
  if(NOT A_TIMEOUT)
    set(A_TIMEOUT 300)
  endif()
  if(KESTRUNE_SANITIZER)
    # Instrumented code runs several times slower (ThreadSanitizer most).
    math(EXPR A_TIMEOUT "${A_TIMEOUT} * 4")
  endif()
  set_tests_properties(${A_NAME} PROPERTIES TIMEOUT ${A_TIMEOUT})
  if(A_LABELS)
    set_tests_properties(${A_NAME} PROPERTIES LABELS "${A_LABELS}")
  endif()
endfunction()

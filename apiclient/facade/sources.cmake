# The facade's files for the kestrune_apiclient library (included by
# apiclient/CMakeLists.txt): per part at apiclient/ top level, each owned by
# its writer, <part>.cpp plus any <part>_*.cpp helpers, and the tests
# <part>_test.cpp / <part>_*_test.cpp, which go into one test binary.
# New files are picked up at the next build (CONFIGURE_DEPENDS).
#
# While parts are written side by side, a build directory can take only some
# of them (-DKESTRUNE_FACADE_ONLY="core;data_relay"): the other parts'
# methods stay declared but undefined, which is fine for code that does not
# call them.
set(KESTRUNE_FACADE_PARTS auth core driver engine flow dataservice report warning spm sync live
    jsserver algorithm data_relay)
set(KESTRUNE_FACADE_ONLY "" CACHE STRING "Build only these facade parts (empty: all)")
if(KESTRUNE_FACADE_ONLY)
  set(KESTRUNE_FACADE_PARTS ${KESTRUNE_FACADE_ONLY})
endif()
set(KESTRUNE_FACADE_SOURCES)
set(KESTRUNE_FACADE_TESTS)
foreach(part ${KESTRUNE_FACADE_PARTS})
  file(GLOB found CONFIGURE_DEPENDS
    ${CMAKE_SOURCE_DIR}/apiclient/${part}.cpp ${CMAKE_SOURCE_DIR}/apiclient/${part}_*.cpp)
  foreach(f ${found})
    if(f MATCHES "_test\\.cpp$")
      list(APPEND KESTRUNE_FACADE_TESTS ${f})
    else()
      list(APPEND KESTRUNE_FACADE_SOURCES ${f})
    endif()
  endforeach()
endforeach()

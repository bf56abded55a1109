# Helpers shared by the folder CMakeLists.

# modhaul_sources(<var> [EXCLUDE <file>...]): the folder's .cpp files without
# its tests (*_test.cpp) and without the files named after EXCLUDE.
function(modhaul_sources var)
  cmake_parse_arguments(ARG "" "" "EXCLUDE" ${ARGN})
  file(GLOB found CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cpp)
  list(FILTER found EXCLUDE REGEX "_test\\.cpp$")
  foreach(ex IN LISTS ARG_EXCLUDE)
    list(REMOVE_ITEM found ${CMAKE_CURRENT_SOURCE_DIR}/${ex})
  endforeach()
  set(${var} ${found} PARENT_SCOPE)
endfunction()

# modhaul_test(<name> SOURCES <files...> LIBS <libs...>): one GoogleTest
# executable registered with CTest.
function(modhaul_test name)
  cmake_parse_arguments(ARG "" "" "SOURCES;LIBS" ${ARGN})
  if(NOT MODHAUL_TESTS OR NOT ARG_SOURCES)
    return()
  endif()
  add_executable(${name} ${ARG_SOURCES})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gmock GTest::gtest_main Threads::Threads)
  add_test(NAME ${name} COMMAND ${name})
  set_tests_properties(${name} PROPERTIES TIMEOUT 600)
endfunction()

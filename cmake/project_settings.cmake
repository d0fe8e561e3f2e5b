# Settings that only the project's own code links: warnings as errors and root includes.
add_library(velmaris_settings INTERFACE)
target_compile_options(velmaris_settings INTERFACE -Wall -Wextra -Werror -Wpedantic)
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  # GCC 12 reports impossible overlaps inside std::string at -O2 and above (GCC bug 105329).
  target_compile_options(velmaris_settings INTERFACE -Wno-restrict)
endif()
target_include_directories(velmaris_settings INTERFACE ${PROJECT_SOURCE_DIR})

# velmaris_unit_test(<target> <sources>... LIBS <libs>...)
# One GoogleTest binary per library target, registered with CTest.
function(velmaris_unit_test name)
  if(NOT VELMARIS_TESTS)
    return()
  endif()
  cmake_parse_arguments(ARG "" "" "LIBS" ${ARGN})
  add_executable(${name} ${ARG_UNPARSED_ARGUMENTS})
  target_link_libraries(${name} PRIVATE ${ARG_LIBS} GTest::gtest GTest::gtest_main velmaris_settings)
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 60
                       PROPERTIES LABELS unit
                       ENVIRONMENT "VELMARIS_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
endfunction()

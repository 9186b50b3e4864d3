# Settings shared by every target of the project: warnings, sanitizers, debug assertions.

set(QUORL_SANITIZE "" CACHE STRING "Sanitizers to build with, for example address;undefined")

add_library(quorl_settings INTERFACE)
target_compile_options(quorl_settings INTERFACE -Wall -Wextra -Wshadow -Werror)
# GCC 12 reports false -Wrestrict overlaps inside std::string at -O2 (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(quorl_settings INTERFACE -Wno-restrict)
endif()
target_compile_definitions(quorl_settings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS> _FILE_OFFSET_BITS=64)
target_include_directories(quorl_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)

if(QUORL_SANITIZE)
  list(JOIN QUORL_SANITIZE "," sanitizers)
  add_compile_options(-fsanitize=${sanitizers} -fno-omit-frame-pointer -fno-sanitize-recover=all)
  add_link_options(-fsanitize=${sanitizers})
endif()

# quorl_library(NAME [DEPENDS lib...] [LIBS external...])
# Builds quorl_NAME from every .cc in the folder but the tests and main.cc, and a test program
# quorl_NAME_test from every *_test.cc beside them.
function(quorl_library name)
  cmake_parse_arguments(ARG "" "" "DEPENDS;LIBS" ${ARGN})
  file(GLOB sources CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*.cc)
  file(GLOB tests CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/*_test.cc)
  list(REMOVE_ITEM sources ${tests} ${CMAKE_CURRENT_SOURCE_DIR}/main.cc)
  set(deps)
  foreach(dep ${ARG_DEPENDS})
    list(APPEND deps quorl_${dep})
  endforeach()
  if(sources)
    add_library(quorl_${name} STATIC ${sources})
    target_link_libraries(quorl_${name} PUBLIC quorl_settings ${deps} ${ARG_LIBS})
  else()
    add_library(quorl_${name} INTERFACE)
    target_link_libraries(quorl_${name} INTERFACE quorl_settings ${deps} ${ARG_LIBS})
  endif()
  if(tests)
    add_executable(quorl_${name}_test ${tests})
    target_link_libraries(quorl_${name}_test PRIVATE quorl_${name} quorl_test_support GTest::gtest_main GTest::gmock)
    gtest_discover_tests(quorl_${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "QUORL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# Settings shared by every target of the project: warnings, sanitizers, debug assertions.

set(QUORL_SANITIZE "" CACHE STRING "Sanitizers to build with, for example address;undefined")
option(QUORL_BUILD_TESTS "Build the unit and end-to-end tests (needs GoogleTest)" ON)
# Warnings stop the build where the code is developed; a packager with another compiler
# version may switch that off and still get the warnings.
option(QUORL_WERROR "Treat compiler warnings as errors" ON)

add_library(quorl_settings INTERFACE)
target_compile_options(quorl_settings INTERFACE -Wall -Wextra -Wshadow $<$<BOOL:${QUORL_WERROR}>:-Werror>)
# GCC 12 reports false -Wrestrict overlaps inside std::string at -O2 (GCC bug 105329).
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(quorl_settings INTERFACE -Wno-restrict)
endif()
target_compile_definitions(quorl_settings INTERFACE $<$<CONFIG:Debug>:_GLIBCXX_ASSERTIONS> _FILE_OFFSET_BITS=64)
target_include_directories(quorl_settings INTERFACE ${PROJECT_SOURCE_DIR}/src)

# Coverage-guided fuzzing (clang only): every library is instrumented, and quorl_fuzz_target
# adds the libFuzzer programs. scripts/fuzz.sh configures build-fuzz/ with this and ASan+UBSan.
option(QUORL_FUZZ "Build the libFuzzer targets (needs clang)" OFF)
if(QUORL_FUZZ)
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()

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
  if(tests AND QUORL_BUILD_TESTS)
    add_executable(quorl_${name}_test ${tests})
    target_link_libraries(quorl_${name}_test PRIVATE quorl_${name} quorl_test_support GTest::gtest_main)
    gtest_discover_tests(quorl_${name}_test DISCOVERY_MODE PRE_TEST
      PROPERTIES ENVIRONMENT "QUORL_SOURCE_DIR=${PROJECT_SOURCE_DIR}")
  endif()
endfunction()

# quorl_fuzz_target(NAME SOURCE LIBRARY): a libFuzzer program, built only with QUORL_FUZZ.
function(quorl_fuzz_target name source library)
  if(QUORL_FUZZ)
    add_executable(${name} ${source})
    target_link_libraries(${name} PRIVATE ${library})
    target_link_options(${name} PRIVATE -fsanitize=fuzzer)
  endif()
endfunction()

# quorl_install_program(TARGET...): `cmake --install` puts the programs into the binary
# directory. Each program calls it where it is defined; manual pages get their own rule.
function(quorl_install_program)
  install(TARGETS ${ARGN} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endfunction()

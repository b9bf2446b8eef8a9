# Fuzz targets: fuzz/NAME.cpp, one per parser of outside input, each with its
# seed corpus in fuzz/corpus/NAME/ and one zyl_fuzz() line in
# fuzz/CMakeLists.txt. Two kinds of tree read that list:
#
# - A tree configured with ZYL_FUZZ=ON and clang-19 compiles all code with
#   ASan, UBSan and libFuzzer's coverage and links fuzz-NAME as libFuzzer
#   programs (`make fuzz` runs each for a while).
# - The ordinary tree builds such a tree under build/fuzz-tree when clang-19 with
#   its libFuzzer runtime is found (ZYL_FUZZ_REPLAY) and adds one CTest test
#   per target, label fuzz, that runs its seed corpus once, so a crash found
#   and fixed stays fixed. Without clang-19 the label has no tests.

set(ZYL_FUZZ_SANITIZERS -fsanitize=address,undefined -fno-sanitize-recover=undefined)

if(ZYL_FUZZ)
  function(zyl_fuzz name)
    add_executable(fuzz-${name} ${CMAKE_CURRENT_SOURCE_DIR}/${name}.cpp)
    target_link_libraries(fuzz-${name} PRIVATE ${ARGN})
    target_link_options(fuzz-${name} PRIVATE -fsanitize=fuzzer)
    add_test(NAME fuzz.${name} COMMAND fuzz-${name} -runs=0 ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
    set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
  endfunction()
  return()
endif()

option(ZYL_FUZZ_REPLAY "build the fuzz targets with clang-19 under build/fuzz-tree and replay their corpora in the tests" ON)
set(ZYL_FUZZ_CXX clang++-19 CACHE STRING "the compiler of the fuzz targets")

function(zyl_fuzz name)
endfunction()

if(NOT ZYL_FUZZ_REPLAY)
  return()
endif()

# Usable only with libFuzzer's runtime (libclang-rt-19-dev).
find_program(ZYL_FUZZ_CXX_PATH ${ZYL_FUZZ_CXX})
set(probe_ok FALSE)
if(ZYL_FUZZ_CXX_PATH)
  set(probe ${CMAKE_BINARY_DIR}/fuzz-probe.cpp)
  file(WRITE ${probe} "#include <cstddef>\n#include <cstdint>\n#include <expected>\n"
       "extern \"C\" int LLVMFuzzerTestOneInput(const std::uint8_t*, std::size_t) { return 0; }\n")
  execute_process(COMMAND ${ZYL_FUZZ_CXX_PATH} -std=c++23 -fsanitize=fuzzer,address,undefined ${probe}
                          -o ${CMAKE_BINARY_DIR}/fuzz-probe
                  RESULT_VARIABLE probe_rc OUTPUT_QUIET ERROR_QUIET)
  if(probe_rc EQUAL 0)
    set(probe_ok TRUE)
  endif()
endif()
if(NOT probe_ok)
  message(STATUS "fuzz: ${ZYL_FUZZ_CXX} with libFuzzer not usable (scripts/bootstrap installs clang-19 and "
                 "libclang-rt-19-dev); the fuzz label has no tests")
  return()
endif()

string(REPLACE "clang++" "clang" fuzz_cc ${ZYL_FUZZ_CXX_PATH})
# Not build/fuzz: that is where this tree's own fuzz/ folder is generated,
# and two trees writing one folder overwrite each other's Makefile.
set(ZYL_FUZZ_DIR ${CMAKE_BINARY_DIR}/fuzz-tree)
# What that tree compiles: the libraries, the targets and the build files.
# Its build step runs again only when one of them changed (a new or removed
# file is caught by the glob at the next build).
set(fuzz_inputs ${CMAKE_SOURCE_DIR}/CMakeLists.txt)
foreach(d zyl-proto platform zyl-store zyl-term zyl-net zyl-daemon)
  list(APPEND fuzz_inputs ${CMAKE_SOURCE_DIR}/${d}/CMakeLists.txt)
  file(GLOB_RECURSE d_inputs CONFIGURE_DEPENDS
       ${CMAKE_SOURCE_DIR}/${d}/src/* ${CMAKE_SOURCE_DIR}/${d}/include/*)
  list(APPEND fuzz_inputs ${d_inputs})
endforeach()
file(GLOB fuzz_own CONFIGURE_DEPENDS ${CMAKE_SOURCE_DIR}/fuzz/*.cpp ${CMAKE_SOURCE_DIR}/fuzz/*.hpp
     ${CMAKE_SOURCE_DIR}/fuzz/CMakeLists.txt ${CMAKE_SOURCE_DIR}/cmake/*.cmake)
list(APPEND fuzz_inputs ${fuzz_own})
include(ExternalProject)
ExternalProject_Add(zyl-fuzz-tree
  SOURCE_DIR ${CMAKE_SOURCE_DIR}
  BINARY_DIR ${ZYL_FUZZ_DIR}
  CMAKE_ARGS -DZYL_FUZZ=ON -DCMAKE_BUILD_TYPE=RelWithDebInfo
             -DCMAKE_C_COMPILER=${fuzz_cc} -DCMAKE_CXX_COMPILER=${ZYL_FUZZ_CXX_PATH}
             -DCMAKE_C_COMPILER_LAUNCHER=${CMAKE_C_COMPILER_LAUNCHER}
             -DCMAKE_CXX_COMPILER_LAUNCHER=${CMAKE_CXX_COMPILER_LAUNCHER}
  BUILD_ALWAYS OFF
  INSTALL_COMMAND ""
  USES_TERMINAL_BUILD OFF)
ExternalProject_Add_StepDependencies(zyl-fuzz-tree build ${fuzz_inputs})

# The sanitizers look for a symbolizer of their own version; any reads the
# same debug information.
find_program(ZYL_FUZZ_SYMBOLIZER NAMES llvm-symbolizer-19 llvm-symbolizer)

function(zyl_fuzz name)
  add_test(NAME fuzz.${name} COMMAND ${ZYL_FUZZ_DIR}/fuzz/fuzz-${name} -runs=0 ${CMAKE_CURRENT_SOURCE_DIR}/corpus/${name})
  set_tests_properties(fuzz.${name} PROPERTIES LABELS fuzz)
  if(ZYL_FUZZ_SYMBOLIZER)
    set_tests_properties(fuzz.${name} PROPERTIES ENVIRONMENT ASAN_SYMBOLIZER_PATH=${ZYL_FUZZ_SYMBOLIZER})
  endif()
endfunction()

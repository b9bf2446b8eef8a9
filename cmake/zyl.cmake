# Shared build rules. Every library globs its own sources so that modules can
# be added without touching a shared list.

set(ZYL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual -Wconversion
    -Wsign-conversion -Wdouble-promotion -Wformat=2
    -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(ZYL_WERROR)
  list(APPEND ZYL_WARNINGS -Werror)
endif()
if(ZYL_ASAN)
  # g++ 12 under -O1 with the sanitizers takes asio's coroutine frames,
  # freed by their own sized operator delete, for a mismatched pair.
  list(APPEND ZYL_WARNINGS -Wno-mismatched-new-delete)
endif()

# A tree of the asan preset (ZYL_ASAN) builds, as the target asan-tests, the
# test executables of the labels in ZYL_ASAN_LABELS, and gives their tests the
# label asan too, run with the sanitizers' settings below. Leaks a test makes
# on purpose are suppressed, each with its reason, in cmake/lsan.supp.
option(ZYL_ASAN "build and run the tests of ZYL_ASAN_LABELS as label asan (the asan preset)" OFF)
set(ZYL_ASAN_LABELS nethost xfer scenarios pairing broker)
set(ZYL_ASAN_ENV
    "ASAN_OPTIONS=detect_leaks=1:detect_stack_use_after_return=1:strict_init_order=1"
    "LSAN_OPTIONS=suppressions=${CMAKE_SOURCE_DIR}/cmake/lsan.supp:print_suppressions=0"
    "UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1")
if(ZYL_ASAN AND NOT TARGET asan-tests)
  add_custom_target(asan-tests)
endif()

# zyl_asan_tests(LABEL TARGET... TESTS test...): in an asan tree, when LABEL is
# one of ZYL_ASAN_LABELS, the targets join asan-tests and the tests (added
# with add_test) get the label asan and the sanitizers' settings.
function(zyl_asan_tests label)
  cmake_parse_arguments(ARG "" "" "TESTS" ${ARGN})
  if(NOT ZYL_ASAN OR NOT label IN_LIST ZYL_ASAN_LABELS)
    return()
  endif()
  if(ARG_UNPARSED_ARGUMENTS)
    add_dependencies(asan-tests ${ARG_UNPARSED_ARGUMENTS})
  endif()
  if(ARG_TESTS)
    set_tests_properties(${ARG_TESTS} PROPERTIES LABELS "${label};asan" ENVIRONMENT "${ZYL_ASAN_ENV}")
  endif()
endfunction()

# zyl_library(NAME DEPS dep...): NAME from src/**/*.cpp with include/ public.
function(zyl_library name)
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/src/*.cpp)
  if(srcs)
    add_library(${name} STATIC ${srcs})
    target_include_directories(${name} PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_compile_options(${name} PRIVATE ${ZYL_WARNINGS})
    target_link_libraries(${name} PUBLIC ${ARG_DEPS})
  else()
    add_library(${name} INTERFACE)
    target_include_directories(${name} INTERFACE ${CMAKE_CURRENT_SOURCE_DIR}/include)
    target_link_libraries(${name} INTERFACE ${ARG_DEPS})
  endif()
endfunction()

# zyl_tests(LIB): each folder tests/LABEL/ (or tests/LABEL.PART/) becomes one
# test executable LIB-LABEL[.PART]-tests whose cases carry the CTest label LABEL. tests/support/*.cpp,
# when present, is linked into each of them.
function(zyl_tests lib)
  if(ZYL_FUZZ)
    return()  # a fuzz tree builds the libraries and the fuzz targets only
  endif()
  cmake_parse_arguments(ARG "" "" "DEPS" ${ARGN})
  file(GLOB labels CONFIGURE_DEPENDS LIST_DIRECTORIES true ${CMAKE_CURRENT_SOURCE_DIR}/tests/*)
  file(GLOB support CONFIGURE_DEPENDS ${CMAKE_CURRENT_SOURCE_DIR}/tests/support/*.cpp)
  foreach(dir ${labels})
    if(NOT IS_DIRECTORY ${dir})
      continue()
    endif()
    get_filename_component(dirname ${dir} NAME)
    if(dirname STREQUAL "support" OR dirname STREQUAL "fixtures")
      continue()
    endif()
    # tests/LABEL.PART/ is a second executable with the same label.
    string(REGEX REPLACE "\\..*$" "" label ${dirname})
    file(GLOB_RECURSE srcs CONFIGURE_DEPENDS ${dir}/*.cpp)
    if(NOT srcs)
      continue()
    endif()
    set(exe ${lib}-${dirname}-tests)
    add_executable(${exe} ${srcs} ${support})
    target_compile_options(${exe} PRIVATE ${ZYL_WARNINGS} -Wno-sign-conversion -Wno-conversion)
    target_include_directories(${exe} PRIVATE ${CMAKE_CURRENT_SOURCE_DIR}/tests)
    target_compile_definitions(${exe} PRIVATE
      ZYL_TEST_FIXTURES="${CMAKE_CURRENT_SOURCE_DIR}/tests/fixtures")
    target_link_libraries(${exe} PRIVATE ${lib} ${ARG_DEPS} GTest::gtest GTest::gmock GTest::gtest_main)
    gtest_discover_tests(${exe}
      PROPERTIES LABELS ${label}
      DISCOVERY_TIMEOUT 60)
    if(ZYL_ASAN AND label IN_LIST ZYL_ASAN_LABELS)
      # The discovered tests exist only when ctest reads the file the
      # discovery wrote, which names them in ${exe}_TESTS: a file read after
      # it adds what a property list cannot pass through the discovery.
      add_dependencies(asan-tests ${exe})
      set(more ${CMAKE_CURRENT_BINARY_DIR}/${exe}-asan.cmake)
      file(WRITE ${more}
        "if(DEFINED ${exe}_TESTS)\n"
        "  set_tests_properties(\${${exe}_TESTS} PROPERTIES LABELS \"${label};asan\"\n"
        "    ENVIRONMENT \"${ZYL_ASAN_ENV}\")\n"
        "endif()\n")
      set_property(DIRECTORY APPEND PROPERTY TEST_INCLUDE_FILES ${more})
    endif()
  endforeach()
endfunction()

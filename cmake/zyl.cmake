# Shared build rules. Every library globs its own sources so that modules can
# be added without touching a shared list.

set(ZYL_WARNINGS -Wall -Wextra -Wpedantic -Wshadow -Wnon-virtual-dtor
    -Wold-style-cast -Wcast-align -Wunused -Woverloaded-virtual -Wconversion
    -Wsign-conversion -Wdouble-promotion -Wformat=2
    -Wimplicit-fallthrough -Wno-missing-field-initializers)
if(ZYL_WERROR)
  list(APPEND ZYL_WARNINGS -Werror)
endif()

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
  endforeach()
endfunction()

# ngtcp2 0.12.1 and its GnuTLS crypto library, built from Debian's own
# source package with platform/quic/ngtcp2-reordering.patch applied, as
# static libraries linked into the platform's QUIC module in place of the
# system's libngtcp2 (docs/quic.md). The source is fetched into
# the build tree at configure time (scripts/ngtcp2-source) and never kept in
# the repository.
# Only Debian revisions of upstream 0.12.1 that the patch applies to without
# fuzz are built; the source is fetched again when apt's candidate revision
# changes (each configure asks), and patched again when the patch does.
set(ZYL_NGTCP2_PATCH ${CMAKE_SOURCE_DIR}/platform/quic/ngtcp2-reordering.patch)
set(ZYL_NGTCP2_DIR ${CMAKE_BINARY_DIR}/ngtcp2)
set(ZYL_NGTCP2_REVISION "" CACHE STRING
    "Debian revision of ngtcp2 0.12.1 to build, such as 0.12.1+dfsg-1+deb12u1 (empty: apt's candidate)")
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${ZYL_NGTCP2_PATCH})
execute_process(COMMAND ${CMAKE_SOURCE_DIR}/scripts/ngtcp2-source ${ZYL_NGTCP2_DIR} ${ZYL_NGTCP2_PATCH}
                        ${ZYL_NGTCP2_REVISION}
                RESULT_VARIABLE rv)
if(NOT rv EQUAL 0)
  message(FATAL_ERROR "could not prepare ngtcp2's source in ${ZYL_NGTCP2_DIR} (see above)")
endif()
file(STRINGS ${ZYL_NGTCP2_DIR}/src/.zyl-source stamp)
list(TRANSFORM stamp REPLACE "^[a-z]+ " "")
list(GET stamp 0 ZYL_NGTCP2_BUILT)
list(GET stamp 1 sum)
message(STATUS "ngtcp2: Debian's ${ZYL_NGTCP2_BUILT} with ngtcp2-reordering.patch (sha256 ${sum})")

set(src ${ZYL_NGTCP2_DIR}/src)
set(gen ${ZYL_NGTCP2_DIR}/gen)
set(PACKAGE_VERSION 0.12.1)
set(PACKAGE_VERSION_NUM 0x000c01)
configure_file(${src}/lib/includes/ngtcp2/version.h.in ${gen}/include/ngtcp2/version.h @ONLY)
include(CheckIncludeFile)
include(CheckSymbolExists)
foreach(h arpa/inet netinet/in stddef stdint stdlib string unistd sys/endian endian byteswap)
  string(TOUPPER "HAVE_${h}_H" var)
  string(REPLACE "/" "_" var ${var})
  check_include_file("${h}.h" ${var})
endforeach()
check_symbol_exists(be64toh "endian.h" HAVE_BE64TOH)
configure_file(${src}/cmakeconfig.h.in ${gen}/config.h)

file(GLOB ngtcp2_srcs ${src}/lib/ngtcp2_*.c)
add_library(zyl-ngtcp2 STATIC ${ngtcp2_srcs} ${src}/crypto/shared.c ${src}/crypto/gnutls/gnutls.c)
target_compile_definitions(zyl-ngtcp2 PRIVATE HAVE_CONFIG_H BUILDING_NGTCP2 PUBLIC NGTCP2_STATICLIB)
target_include_directories(zyl-ngtcp2 PRIVATE ${gen} ${src}/lib ${src}/crypto)
# As system headers (their warnings are not ours), searched before
# /usr/include, where the system's ngtcp2 headers may stay installed.
target_include_directories(zyl-ngtcp2 SYSTEM BEFORE PUBLIC ${gen}/include ${src}/lib/includes ${src}/crypto/includes)
target_link_libraries(zyl-ngtcp2 PUBLIC PkgConfig::GNUTLS)
set_target_properties(zyl-ngtcp2 PROPERTIES C_VISIBILITY_PRESET hidden POSITION_INDEPENDENT_CODE ON)
# Optimised in every build type, as the system's library was: the
# sanitizer tree is a Debug build, and an unoptimised QUIC stack there made
# its transfer tests several times slower.
target_compile_options(zyl-ngtcp2 PRIVATE -O2)

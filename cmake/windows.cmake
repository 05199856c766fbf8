# The Windows build, cross-compiled with MinGW-w64 (cmake/mingw-w64-x86_64.cmake). The relay has
# no Windows backend yet, so this builds what is portable today: the library's sources without
# the epoll relay and without the few files that still include POSIX socket headers themselves,
# as the static archive quor36_portable; the tests of the utility kit and of the foundation; and
# the socket probes. Every program is linked statically, so it runs under Wine with nothing
# installed beside it. Included by the top-level CMakeLists.txt, which stops after it.
if(QUOR_SANITIZER_FLAGS)
  message(FATAL_ERROR "the Windows build has no sanitizers")
endif()

# Boost is header-only here, and the build machine's copy serves; but only its boost/ folder
# may be seen, as the rest of /usr/include belongs to the build machine's C library.
set(QUOR_BOOST_ROOT /usr/include CACHE PATH "the folder that holds the build machine's boost/ headers")
if(NOT EXISTS ${QUOR_BOOST_ROOT}/boost/version.hpp)
  message(FATAL_ERROR "no Boost headers in ${QUOR_BOOST_ROOT} (Debian package libboost-dev)")
endif()
set(QUOR_BOOST_ONLY ${PROJECT_BINARY_DIR}/boost-only)
file(MAKE_DIRECTORY ${QUOR_BOOST_ONLY})
file(CREATE_LINK ${QUOR_BOOST_ROOT}/boost ${QUOR_BOOST_ONLY}/boost SYMBOLIC)
target_include_directories(quor_headers SYSTEM INTERFACE ${QUOR_BOOST_ONLY})
# Winsock and the adapter list for the utility kit (vd_inet_windows.hh). windows.h without the
# parts that define macros over ordinary names (interface, min, max), and the C99 printf family,
# so that the library's lines ("%zu", "%lld") print as they do on Linux.
target_link_libraries(quor_headers INTERFACE ws2_32 iphlpapi)
target_compile_definitions(quor_headers INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX __USE_MINGW_ANSI_STDIO=1)

add_link_options(-static)

list(FILTER QUOR_SOURCES EXCLUDE REGEX "/src/Quor/INet_Relay/EPoll/")
set(QUOR_NOT_YET_PORTABLE Quor_processor/address_text.cc Quor_processor/host_lookup.cc SDK/quor.cc)
foreach(file ${QUOR_NOT_YET_PORTABLE})
  list(REMOVE_ITEM QUOR_SOURCES ${PROJECT_SOURCE_DIR}/src/Quor/${file})
endforeach()

add_library(quor36_portable STATIC ${QUOR_SOURCES})
target_compile_options(quor36_portable PRIVATE ${QUOR_WARNINGS})
target_compile_definitions(quor36_portable PUBLIC QUOR36_STATIC)
target_link_libraries(quor36_portable PUBLIC quor_headers)

if(QUOR_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()

# The Windows build, cross-compiled with MinGW-w64 (cmake/mingw-w64-x86_64.cmake): the library
# with its completion-port relay (src/Quor/INet_Relay/IOCP) as a DLL and as a static archive,
# the Windows test programs and the socket probes. Every program is linked statically, so it
# runs under Wine with nothing installed beside it. Included by the top-level CMakeLists.txt,
# which stops after it.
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
target_link_libraries(quor_headers INTERFACE ws2_32 mswsock iphlpapi)
target_compile_definitions(quor_headers INTERFACE WIN32_LEAN_AND_MEAN NOMINMAX __USE_MINGW_ANSI_STDIO=1)

add_link_options(-static)

# The library is compiled once and packaged twice: the DLL 64quor36.dll with its import library
# lib64quor36.dll.a, and the static archive lib64quor36.a that the tests link. The objects are
# compiled as for static use (QUOR36_STATIC: the interface carries no dllexport marks), so the
# DLL exports every symbol; programs that link it declare the interface dllimport (they leave
# QUOR36_STATIC undefined), which those exports serve.
add_library(quor36_portable OBJECT ${QUOR_SOURCES})
target_compile_options(quor36_portable PRIVATE ${QUOR_WARNINGS})
target_compile_definitions(quor36_portable PUBLIC QUOR36_STATIC)
target_link_libraries(quor36_portable PUBLIC quor_headers)

add_library(quor36_shared SHARED $<TARGET_OBJECTS:quor36_portable>)
set_target_properties(quor36_shared PROPERTIES OUTPUT_NAME 64quor36 PREFIX "" IMPORT_PREFIX lib
                                               IMPORT_SUFFIX .dll.a)
target_link_options(quor36_shared PRIVATE -Wl,--export-all-symbols)
target_link_libraries(quor36_shared PUBLIC quor_headers)

add_library(quor36_static STATIC $<TARGET_OBJECTS:quor36_portable>)
set_target_properties(quor36_static PROPERTIES OUTPUT_NAME 64quor36)
target_compile_definitions(quor36_static INTERFACE QUOR36_STATIC)
target_link_libraries(quor36_static PUBLIC quor_headers)

if(QUOR_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()

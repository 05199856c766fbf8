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

# The library is compiled once and packaged twice: the static archive lib64quor36.a that the tests
# link, and the DLL 64quor36.dll with its import library lib64quor36.dll.a. The objects are
# compiled as the library (QUOR36_BUILDING_LIBRARY: the interface marked QUOR36_API is
# dllexport); a program that links the archive defines QUOR36_STATIC and sees no marks, one that
# links the DLL sees them dllimport. The DLL exports the marked interface and nothing else, as the
# Linux library does: g++ also asks to export the type information of unmarked classes, so the DLL
# is linked from a copy of the archive without the objects' export requests and from a
# module-definition file made of those requests less that type information (dll-exports.py).
add_library(quor36_portable OBJECT ${QUOR_SOURCES})
target_compile_options(quor36_portable PRIVATE ${QUOR_WARNINGS})
target_compile_definitions(quor36_portable PRIVATE QUOR36_BUILDING_LIBRARY)
target_link_libraries(quor36_portable PUBLIC quor_headers)

add_library(quor36_static STATIC $<TARGET_OBJECTS:quor36_portable>)
set_target_properties(quor36_static PROPERTIES OUTPUT_NAME 64quor36)
target_compile_definitions(quor36_static INTERFACE QUOR36_STATIC)
target_link_libraries(quor36_static PUBLIC quor_headers)

find_package(Python3 REQUIRED COMPONENTS Interpreter)
set(QUOR_DLL_DEF ${PROJECT_BINARY_DIR}/64quor36.def)
set(QUOR_DLL_OBJECTS ${PROJECT_BINARY_DIR}/64quor36-dll-objects.a)
add_custom_command(
  OUTPUT ${QUOR_DLL_DEF} ${QUOR_DLL_OBJECTS}
  COMMAND ${Python3_EXECUTABLE} ${CMAKE_CURRENT_LIST_DIR}/dll-exports.py ${CMAKE_OBJDUMP}
          $<TARGET_FILE:quor36_static> ${QUOR_DLL_DEF}
  COMMAND ${CMAKE_OBJCOPY} --remove-section=.drectve $<TARGET_FILE:quor36_static> ${QUOR_DLL_OBJECTS}
  DEPENDS quor36_static ${CMAKE_CURRENT_LIST_DIR}/dll-exports.py
  COMMENT "The DLL's exports: the marked interface")
add_library(quor36_shared SHARED ${QUOR_DLL_DEF})
set_target_properties(quor36_shared PROPERTIES OUTPUT_NAME 64quor36 PREFIX "" IMPORT_PREFIX lib
                                               IMPORT_SUFFIX .dll.a LINKER_LANGUAGE CXX
                                               LINK_DEPENDS ${QUOR_DLL_OBJECTS})
target_link_libraries(quor36_shared PRIVATE -Wl,--whole-archive ${QUOR_DLL_OBJECTS} -Wl,--no-whole-archive
                      PUBLIC quor_headers)

if(QUOR_BUILD_TESTS)
  enable_testing()
  add_subdirectory(tests)
endif()
if(QUOR_BUILD_BENCH)
  add_subdirectory(bench)
endif()

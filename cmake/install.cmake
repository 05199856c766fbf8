# What `cmake --install` puts under the prefix:
#   lib/lib64quor36.so, lib/lib64quor36.a
#   include/Quor36/*             the public headers (quor_version.hh as generated)
#   include/Quor36/Sample/*      the sample interfaces' headers
#   share/quor36/quor.ini        an example configuration, every key at its default
#   lib/cmake/Quor36/            find_package(Quor36): Quor36::quor36, Quor36::quor36_static
#   lib/pkgconfig/quor36.pc      pkg-config --cflags --libs quor36
#   share/quor36/python/quor36.py  the Python binding; it finds lib*/lib64quor36.so from there
# (lib is CMAKE_INSTALL_LIBDIR.)
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(QUOR_CMAKE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/Quor36)
set(QUOR_EXAMPLE_CONFIG_DIR ${CMAKE_INSTALL_DATADIR}/quor36)

target_include_directories(quor36_shared INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)
target_include_directories(quor36_static INTERFACE $<INSTALL_INTERFACE:${CMAKE_INSTALL_INCLUDEDIR}>)

install(TARGETS quor36_shared quor36_static EXPORT Quor36Targets
        LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/export/Quor36 DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
        FILES_MATCHING PATTERN "*.hh" PATTERN "*.h")
install(FILES ${QUOR_GENERATED_EXPORT}/Quor36/quor_version.hh
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Quor36)
install(DIRECTORY ${PROJECT_SOURCE_DIR}/src/Sample/ DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/Quor36/Sample
        FILES_MATCHING PATTERN "*.hh")
install(FILES ${PROJECT_SOURCE_DIR}/Config/quor.ini DESTINATION ${QUOR_EXAMPLE_CONFIG_DIR})
install(FILES ${PROJECT_SOURCE_DIR}/python/quor36.py ${PROJECT_SOURCE_DIR}/python/quor36_counters.py
        DESTINATION ${CMAKE_INSTALL_DATADIR}/quor36/python)

install(EXPORT Quor36Targets NAMESPACE Quor36:: DESTINATION ${QUOR_CMAKE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/Quor36Config.cmake.in
                              ${PROJECT_BINARY_DIR}/package/Quor36Config.cmake
                              INSTALL_DESTINATION ${QUOR_CMAKE_DIR}
                              PATH_VARS CMAKE_INSTALL_INCLUDEDIR QUOR_EXAMPLE_CONFIG_DIR)
# Below 1.0 a minor release may break the interface, so only the same major.minor matches.
if(PROJECT_VERSION_MAJOR EQUAL 0)
  set(QUOR_COMPATIBILITY SameMinorVersion)
else()
  set(QUOR_COMPATIBILITY SameMajorVersion)
endif()
write_basic_package_version_file(${PROJECT_BINARY_DIR}/package/Quor36ConfigVersion.cmake
                                 COMPATIBILITY ${QUOR_COMPATIBILITY})
install(FILES ${PROJECT_BINARY_DIR}/package/Quor36Config.cmake
              ${PROJECT_BINARY_DIR}/package/Quor36ConfigVersion.cmake
        DESTINATION ${QUOR_CMAKE_DIR})

# quor36.pc finds its prefix from its own place, so that `cmake --install --prefix` anywhere
# gives a working file.
if(IS_ABSOLUTE "${CMAKE_INSTALL_LIBDIR}" OR IS_ABSOLUTE "${CMAKE_INSTALL_INCLUDEDIR}")
  set(QUOR_PC_PREFIX "${CMAKE_INSTALL_PREFIX}")
  set(QUOR_PC_LIBDIR "${CMAKE_INSTALL_FULL_LIBDIR}")
  set(QUOR_PC_INCLUDEDIR "${CMAKE_INSTALL_FULL_INCLUDEDIR}")
else()
  file(RELATIVE_PATH QUOR_PC_UP /x/${CMAKE_INSTALL_LIBDIR}/pkgconfig /x)
  string(REGEX REPLACE "/$" "" QUOR_PC_UP "${QUOR_PC_UP}")
  set(QUOR_PC_PREFIX "\${pcfiledir}/${QUOR_PC_UP}")
  set(QUOR_PC_LIBDIR "\${prefix}/${CMAKE_INSTALL_LIBDIR}")
  set(QUOR_PC_INCLUDEDIR "\${prefix}/${CMAKE_INSTALL_INCLUDEDIR}")
endif()
configure_file(${PROJECT_SOURCE_DIR}/cmake/quor36.pc.in ${PROJECT_BINARY_DIR}/package/quor36.pc @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/package/quor36.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

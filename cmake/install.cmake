# Install layout (paths under the prefix; lib/ is GNUInstallDirs' libdir):
#   include/quillmarigold/quillmarigold.hpp, server.hpp, version.hpp (generated),
#   include/quillmarigold/<folder>/<header> for the public headers of each folder only
#   lib/libquillmarigold.a
#   lib/cmake/quillmarigold/  the package files of find_package(quillmarigold)
#   lib/pkgconfig/quillmarigold.pc
#   bin/                      the programs
include(CMakePackageConfigHelpers)
set(QM_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/quillmarigold)

install(TARGETS quillmarigold EXPORT quillmarigoldTargets
        ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR})
# The programs of qm_module, and these two however they were defined.
foreach(program quillmarigold_server quillmarigold_cli)
  if(TARGET ${program})
    list(APPEND QM_PROGRAMS ${program})
  endif()
endforeach()
list(REMOVE_DUPLICATES QM_PROGRAMS)
if(QM_PROGRAMS)
  install(TARGETS ${QM_PROGRAMS} RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
endif()

install(FILES ${PROJECT_SOURCE_DIR}/quillmarigold.hpp ${PROJECT_SOURCE_DIR}/server.hpp
              ${QM_INCLUDE_ROOT}/quillmarigold/version.hpp
        DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillmarigold)
foreach(header IN LISTS QM_PUBLIC_HEADERS)
  get_filename_component(folder ${header} DIRECTORY)
  install(FILES ${PROJECT_SOURCE_DIR}/${header}
          DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quillmarigold/${folder})
endforeach()

install(EXPORT quillmarigoldTargets NAMESPACE quillmarigold:: DESTINATION ${QM_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/quillmarigoldConfig.cmake.in
                              ${PROJECT_BINARY_DIR}/quillmarigoldConfig.cmake
                              INSTALL_DESTINATION ${QM_PACKAGE_DIR})
write_basic_package_version_file(${PROJECT_BINARY_DIR}/quillmarigoldConfigVersion.cmake
                                 COMPATIBILITY SameMajorVersion)
install(FILES ${PROJECT_BINARY_DIR}/quillmarigoldConfig.cmake
              ${PROJECT_BINARY_DIR}/quillmarigoldConfigVersion.cmake
        DESTINATION ${QM_PACKAGE_DIR})

# The .pc file finds the prefix from its own folder, so a prefix given only at
# install time (cmake --install --prefix) holds too, and a moved tree still works.
set(QM_PC_DIR ${CMAKE_INSTALL_FULL_LIBDIR}/pkgconfig)
file(RELATIVE_PATH QM_PC_PREFIX ${QM_PC_DIR} ${CMAKE_INSTALL_PREFIX})
string(REGEX REPLACE "/$" "" QM_PC_PREFIX "${QM_PC_PREFIX}")
file(RELATIVE_PATH QM_PC_LIBDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_LIBDIR})
file(RELATIVE_PATH QM_PC_INCLUDEDIR ${CMAKE_INSTALL_PREFIX} ${CMAKE_INSTALL_FULL_INCLUDEDIR})
configure_file(${PROJECT_SOURCE_DIR}/cmake/quillmarigold.pc.in ${PROJECT_BINARY_DIR}/quillmarigold.pc
               @ONLY)
install(FILES ${PROJECT_BINARY_DIR}/quillmarigold.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

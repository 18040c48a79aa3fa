# SPDX-License-Identifier: MIT
# Installation: the module, libtskernel, the host library, the headers of
# include/tsraster, the tsras tool with its manual page and bash and zsh
# completion, and the package files for find_package(tsraster) (imported
# targets tsraster::host, tsraster::kernel, tsraster::module, and
# tsraster::headers beneath them) and pkg-config.
if(WIN32)
  return()  # TODO: install rules for the Win32 DLLs
endif()
include(GNUInstallDirs)
include(CMakePackageConfigHelpers)

set(TS_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/tsraster)
set_target_properties(tsraster PROPERTIES EXPORT_NAME module)
set_target_properties(tsraster_kernel PROPERTIES EXPORT_NAME kernel)

# The host library finds the module beside itself, so all three share a directory.
install(TARGETS tsraster_headers tsraster_kernel tsraster tsraster_host EXPORT tsrasterTargets
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(TARGETS tsras RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# Its manual page and shell completion, where man, bash-completion and zsh look.
install(FILES ${PROJECT_BINARY_DIR}/tools/tsras.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
install(FILES ${PROJECT_SOURCE_DIR}/tools/tsras/share/tsras.bash DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
  RENAME tsras)
install(FILES ${PROJECT_SOURCE_DIR}/tools/tsras/share/_tsras DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
# The tree under include/ is the tree users include from: <tsraster/x.h>.
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/tsraster DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}
  FILES_MATCHING PATTERN "*.h")

install(EXPORT tsrasterTargets NAMESPACE tsraster:: DESTINATION ${TS_PACKAGE_DIR})
configure_package_config_file(${PROJECT_SOURCE_DIR}/cmake/tsrasterConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/tsrasterConfig.cmake INSTALL_DESTINATION ${TS_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/tsrasterConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tsrasterConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/tsrasterConfigVersion.cmake
  DESTINATION ${TS_PACKAGE_DIR})

# pkg-config: the prefix is found from the .pc file's own place, so the
# package stays correct under cmake --install --prefix and DESTDIR.
string(REGEX MATCHALL "/" TS_LIBDIR_SLASHES "${CMAKE_INSTALL_LIBDIR}")
list(LENGTH TS_LIBDIR_SLASHES TS_LIBDIR_DEPTH)
set(TS_PC_PREFIX "\${pcfiledir}/..")
foreach(level RANGE ${TS_LIBDIR_DEPTH})
  string(APPEND TS_PC_PREFIX "/..")
endforeach()
configure_file(${PROJECT_SOURCE_DIR}/cmake/tsraster.pc.in ${CMAKE_CURRENT_BINARY_DIR}/tsraster.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/tsraster.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

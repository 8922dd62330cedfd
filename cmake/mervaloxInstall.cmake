# What `cmake --install` puts in place: the library and the platform libraries it loads, the
# public headers with the platform declarations they include, and a package configuration so
# that another project finds it all with find_package(mervalox) and links mervalox::mervalox.
include(CMakePackageConfigHelpers)

set(MERVALOX_PACKAGE_DIR ${CMAKE_INSTALL_LIBDIR}/cmake/mervalox)

install(TARGETS mervalox quorl_ipc quorl_diag quorl_pallondra quorl_platform_headers
  EXPORT mervaloxTargets
  RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR}
  LIBRARY DESTINATION ${CMAKE_INSTALL_LIBDIR}
  ARCHIVE DESTINATION ${CMAKE_INSTALL_LIBDIR}
  INCLUDES DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/include/mervalox ${PROJECT_SOURCE_DIR}/platform/include/quorl
  DESTINATION ${CMAKE_INSTALL_INCLUDEDIR})

install(EXPORT mervaloxTargets NAMESPACE mervalox:: DESTINATION ${MERVALOX_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/mervaloxConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/mervaloxConfig.cmake
  INSTALL_DESTINATION ${MERVALOX_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/mervaloxConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mervaloxConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/mervaloxConfigVersion.cmake
  DESTINATION ${MERVALOX_PACKAGE_DIR})

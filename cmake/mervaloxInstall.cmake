# What `cmake --install` puts in place: the library and the platform libraries it loads, the
# public headers with the platform declarations they include, a package configuration so that
# another project finds it all with find_package(mervalox) and links mervalox::mervalox, and a
# pkg-config file (`pkg-config --cflags --libs mervalox`) for projects that build otherwise.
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
# The runtime's transport seam, for quorl::ipc::LastFailure: why a registration or connection failed.
install(FILES ${PROJECT_SOURCE_DIR}/platform/runtime/include/quorl/ipc/Transport.h DESTINATION ${CMAKE_INSTALL_INCLUDEDIR}/quorl/ipc)

install(EXPORT mervaloxTargets NAMESPACE mervalox:: DESTINATION ${MERVALOX_PACKAGE_DIR})
configure_package_config_file(${CMAKE_CURRENT_LIST_DIR}/mervaloxConfig.cmake.in
  ${CMAKE_CURRENT_BINARY_DIR}/mervaloxConfig.cmake
  INSTALL_DESTINATION ${MERVALOX_PACKAGE_DIR})
write_basic_package_version_file(${CMAKE_CURRENT_BINARY_DIR}/mervaloxConfigVersion.cmake
  VERSION ${PROJECT_VERSION} COMPATIBILITY SameMajorVersion)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mervaloxConfig.cmake ${CMAKE_CURRENT_BINARY_DIR}/mervaloxConfigVersion.cmake
  DESTINATION ${MERVALOX_PACKAGE_DIR})

# Relocatable: the prefix is found from where the .pc file lies, so `--prefix DIR` at install
# time is honoured.
file(RELATIVE_PATH MERVALOX_PC_TO_PREFIX /prefix/${CMAKE_INSTALL_LIBDIR}/pkgconfig /prefix)
string(REGEX REPLACE "/$" "" MERVALOX_PC_TO_PREFIX "${MERVALOX_PC_TO_PREFIX}")
configure_file(${PROJECT_SOURCE_DIR}/packaging/mervalox.pc.in ${CMAKE_CURRENT_BINARY_DIR}/mervalox.pc @ONLY)
install(FILES ${CMAKE_CURRENT_BINARY_DIR}/mervalox.pc DESTINATION ${CMAKE_INSTALL_LIBDIR}/pkgconfig)

# The documentation: the README and docs/ (the man pages go to the man directory below), with
# the sample ticket files.
file(GLOB MERVALOX_DOCUMENTS ${PROJECT_SOURCE_DIR}/docs/*.md)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${MERVALOX_DOCUMENTS} DESTINATION ${CMAKE_INSTALL_DOCDIR})
install(DIRECTORY ${PROJECT_SOURCE_DIR}/examples/ DESTINATION ${CMAKE_INSTALL_DOCDIR}/examples)

if(TARGET jdf-encode)
  install(FILES ${PROJECT_SOURCE_DIR}/docs/man/jdf-encode.1 ${PROJECT_SOURCE_DIR}/docs/man/jdf-encoder-server.1
    DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)
  if(NOT WIN32)
    # The systemd user unit names the program where it is installed, so it is made at install
    # time, when the prefix is known. lib/systemd/user is where systemd looks, whatever libdir is.
    set(unit_template ${PROJECT_SOURCE_DIR}/packaging/jdf-encoder-server.service.in)
    # Its man page by name where man finds it (under /usr and /usr/local), else as a file: a name
    # that man cannot find fails systemd-analyze verify.
    install(CODE "
      set(MERVALOX_SERVER_PROGRAM \"\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/jdf-encoder-server\")
      if(CMAKE_INSTALL_PREFIX MATCHES \"^/usr(/local)?/?$\")
        set(MERVALOX_UNIT_DOCUMENTATION \"man:jdf-encoder-server(1)\")
      else()
        set(MERVALOX_UNIT_DOCUMENTATION
            \"file://\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_MANDIR}/man1/jdf-encoder-server.1\")
      endif()
      set(unit \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/lib/systemd/user/jdf-encoder-server.service\")
      message(STATUS \"Installing: \${unit}\")
      configure_file(\"${unit_template}\" \"\${unit}\" @ONLY)
      list(APPEND CMAKE_INSTALL_MANIFEST_FILES \"\${unit}\")")
  endif()
endif()

# The Windows package: `cpack` in the build directory makes package/mervalox-<version>-win64.zip
# of the installed tree, stripped: bin/ with the DLLs, the programs and the MinGW runtime DLLs,
# include/, and lib/ with the import libraries and the CMake package.
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME mervalox)
set(CPACK_PACKAGE_VENDOR mervalox)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote-interface library for the JDF encoder service")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
# The archive's entries start at the tree's root, not in a directory named after the package.
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY OFF)
include(CPack)

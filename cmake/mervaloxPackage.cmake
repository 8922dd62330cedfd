# The Windows package: `cpack` in the build directory makes package/mervalox-<version>-win64.zip
# of the installed tree, stripped, under a folder of the same name: bin/ with the DLLs, the
# programs and the MinGW runtime DLLs, include/, lib/ with the import libraries and the CMake
# package, share/ with the man pages and the sample tickets, and tests/ with the test programs
# that only Windows itself can run in full (docs/windows.md).
set(CPACK_GENERATOR ZIP)
set(CPACK_PACKAGE_NAME mervalox)
set(CPACK_PACKAGE_VENDOR mervalox)
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY "Remote-interface library for the JDF encoder service")
set(CPACK_SYSTEM_NAME win64)
set(CPACK_PACKAGE_DIRECTORY ${PROJECT_BINARY_DIR}/package)
set(CPACK_STRIP_FILES ON)
# Unpacked, it is one folder, mervalox-<version>-win64/, not its contents strewn in the current one.
set(CPACK_PACKAGE_FILE_NAME mervalox-${PROJECT_VERSION}-win64)
set(CPACK_INCLUDE_TOPLEVEL_DIRECTORY ON)
include(CPack)

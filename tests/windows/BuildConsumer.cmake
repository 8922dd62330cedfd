# Installs the build tree under WORK_DIR, cross-builds the consumer project against the
# installed package (its import libraries and dllimport declarations), puts the installed DLLs
# beside the program as a Windows user would, and runs it under the emulator.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DTOOLCHAIN_FILE=...
#         -DEMULATOR=wrapper|args... -P BuildConsumer.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../consumer/RunCommand.cmake)

string(REPLACE "|" ";" emulator "${EMULATOR}")
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/install)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_BUILD_TYPE=Release
    -DCMAKE_TOOLCHAIN_FILE=${TOOLCHAIN_FILE} -DCMAKE_PREFIX_PATH=${prefix} -DCMAKE_FIND_ROOT_PATH=${prefix})
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
file(GLOB dlls ${prefix}/bin/*.dll)
file(COPY ${dlls} DESTINATION ${WORK_DIR}/build)
run(${emulator} ${WORK_DIR}/build/consumer.exe)
string(REPLACE "\r" "" run_output "${run_output}")
if(NOT run_output STREQUAL "report.pdf x3\n")
  message(FATAL_ERROR "the consumer wrote '${run_output}'")
endif()

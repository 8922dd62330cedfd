# Installs the build tree under WORK_DIR, builds the consumer project against the installed
# package and runs it, then runs the installed programs: they must find their libraries.
#   cmake -DBUILD_DIR=... -DSOURCE_DIR=... -DWORK_DIR=... -DGENERATOR=... -DCXX_COMPILER=...
#         [-DCXX_FLAGS=...] [-DPROGRAMS=a;b] -P BuildConsumer.cmake
include(${CMAKE_CURRENT_LIST_DIR}/RunCommand.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/install)
run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})
run(${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${WORK_DIR}/build -G ${GENERATOR} -DCMAKE_PREFIX_PATH=${prefix}
    -DCMAKE_CXX_COMPILER=${CXX_COMPILER} "-DCMAKE_CXX_FLAGS=${CXX_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${CXX_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/build)
run(${CMAKE_COMMAND} -E env MERVALOX_RUNTIME_DIR=${WORK_DIR}/runtime ${WORK_DIR}/build/consumer)
if(NOT run_output STREQUAL "report.pdf x3\n")
  message(FATAL_ERROR "the consumer wrote '${run_output}'")
endif()
foreach(program IN LISTS PROGRAMS)
  run(${prefix}/bin/${program} --version)
endforeach()

# Makes the Windows package of BUILD_DIR under WORK_DIR and checks that it holds what a user of
# the DLL needs, stripped.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DOBJDUMP=... -P CheckPackage.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../consumer/RunCommand.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} -E chdir ${BUILD_DIR} cpack -B ${WORK_DIR})
file(GLOB zips ${WORK_DIR}/mervalox-*-win64.zip)
list(LENGTH zips count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made no mervalox-*-win64.zip in ${WORK_DIR}")
endif()
set(tree ${WORK_DIR}/tree)
file(MAKE_DIRECTORY ${tree})
run(${CMAKE_COMMAND} -E chdir ${tree} ${CMAKE_COMMAND} -E tar xf ${zips})

foreach(entry
    bin/mervalox.dll bin/quorl_ipc.dll bin/quorl_diag.dll bin/quorl_pallondra.dll
    bin/jdf-encoder-server.exe bin/jdf-encode.exe
    bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll
    lib/libmervalox.dll.a lib/libquorl_ipc.dll.a lib/libquorl_diag.dll.a lib/libquorl_pallondra.dll.a
    lib/cmake/mervalox/mervaloxConfig.cmake lib/cmake/mervalox/mervaloxTargets.cmake
    include/mervalox/IJdfEncoderServer.h include/quorl/ipc/Connector.h)
  if(NOT EXISTS ${tree}/${entry})
    message(FATAL_ERROR "the package has no ${entry}")
  endif()
endforeach()

# Nothing of the test build goes to users.
file(GLOB_RECURSE binaries RELATIVE ${tree} ${tree}/*.dll ${tree}/*.exe)
foreach(binary ${binaries})
  if(binary MATCHES "test|probe")
    message(FATAL_ERROR "the package holds ${binary}")
  endif()
  run(${OBJDUMP} -h ${tree}/${binary})
  if(run_output MATCHES "\\.debug_")
    message(FATAL_ERROR "${binary} in the package is not stripped")
  endif()
endforeach()

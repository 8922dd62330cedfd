# Makes the Windows package of BUILD_DIR under WORK_DIR and checks that it unpacks into one
# folder holding what a user of the DLL needs and the test programs for Windows, stripped.
#   cmake -DBUILD_DIR=... -DWORK_DIR=... -DOBJDUMP=... -P CheckPackage.cmake
include(${CMAKE_CURRENT_LIST_DIR}/../consumer/RunCommand.cmake)

file(REMOVE_RECURSE ${WORK_DIR})
run(${CMAKE_COMMAND} -E chdir ${BUILD_DIR} cpack -B ${WORK_DIR})
file(GLOB zips ${WORK_DIR}/mervalox-*-win64.zip)
list(LENGTH zips count)
if(NOT count EQUAL 1)
  message(FATAL_ERROR "cpack made no mervalox-*-win64.zip in ${WORK_DIR}")
endif()
set(unpacked ${WORK_DIR}/unpacked)
file(MAKE_DIRECTORY ${unpacked})
run(${CMAKE_COMMAND} -E chdir ${unpacked} ${CMAKE_COMMAND} -E tar xf ${zips})
string(REGEX REPLACE "\\.zip$" "" folder "${zips}")
get_filename_component(folder ${folder} NAME)
file(GLOB top RELATIVE ${unpacked} ${unpacked}/*)
if(NOT top STREQUAL folder)
  message(FATAL_ERROR "the package unpacks into '${top}', not into the one folder ${folder}/")
endif()
set(tree ${unpacked}/${folder})

foreach(entry
    bin/mervalox.dll bin/quorl_ipc.dll bin/quorl_diag.dll bin/quorl_pallondra.dll
    bin/jdf-encoder-server.exe bin/jdf-encode.exe
    bin/libstdc++-6.dll bin/libgcc_s_seh-1.dll bin/libwinpthread-1.dll
    lib/libmervalox.dll.a lib/libquorl_ipc.dll.a lib/libquorl_diag.dll.a lib/libquorl_pallondra.dll.a
    lib/cmake/mervalox/mervaloxConfig.cmake lib/cmake/mervalox/mervaloxTargets.cmake
    include/mervalox/IJdfEncoderServer.h include/quorl/ipc/Connector.h
    share/doc/mervalox/examples/ticket.json share/doc/mervalox/README.md share/doc/mervalox/windows.md
    tests/named_pipe_tests.exe tests/pipe_process_tests.exe tests/mervalox_encoder_peer.exe)
  if(NOT EXISTS ${tree}/${entry})
    message(FATAL_ERROR "the package has no ${entry}")
  endif()
endforeach()

# The test programs stay in tests/, and nothing else of the test build goes to users.
file(GLOB_RECURSE binaries RELATIVE ${tree} ${tree}/*.dll ${tree}/*.exe)
foreach(binary ${binaries})
  if(binary MATCHES "probe" OR ((binary MATCHES "test|peer") AND NOT binary MATCHES "^tests/"))
    message(FATAL_ERROR "the package holds ${binary}")
  endif()
  run(${OBJDUMP} -h ${tree}/${binary})
  if(run_output MATCHES "\\.debug_")
    message(FATAL_ERROR "${binary} in the package is not stripped")
  endif()
endforeach()

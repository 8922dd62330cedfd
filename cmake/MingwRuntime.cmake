# The MinGW runtime DLLs that every program and DLL of the build needs, copied into bin/ beside
# them, so that bin/ runs as it is: under Wine, or copied to a Windows machine; installed with
# the DLLs for the same reason.
set(MERVALOX_MINGW_RUNTIME_DLLS "")
foreach(dll libstdc++-6.dll libgcc_s_seh-1.dll libwinpthread-1.dll)
  execute_process(COMMAND ${CMAKE_CXX_COMPILER} -print-file-name=${dll}
                  OUTPUT_VARIABLE path OUTPUT_STRIP_TRAILING_WHITESPACE)
  if(NOT IS_ABSOLUTE "${path}" OR NOT EXISTS "${path}")
    message(FATAL_ERROR "${CMAKE_CXX_COMPILER} knows no ${dll}")
  endif()
  file(REAL_PATH "${path}" path)
  file(COPY "${path}" DESTINATION "${CMAKE_RUNTIME_OUTPUT_DIRECTORY}")
  list(APPEND MERVALOX_MINGW_RUNTIME_DLLS "${path}")
endforeach()
install(FILES ${MERVALOX_MINGW_RUNTIME_DLLS} DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripping install (--strip, and cpack) strips them too: install(FILES) alone leaves them be,
# and libstdc++-6.dll carries some 20 MB of symbols.
foreach(path ${MERVALOX_MINGW_RUNTIME_DLLS})
  get_filename_component(dll ${path} NAME)
  install(CODE "if(CMAKE_INSTALL_DO_STRIP)
  execute_process(COMMAND \"${CMAKE_STRIP}\" \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/${dll}\"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR \"cannot strip ${dll}\")
  endif()
endif()")
endforeach()

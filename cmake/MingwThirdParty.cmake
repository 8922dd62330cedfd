# The third-party libraries of the Windows programs. The header-only ones are the Debian packages'
# headers, which serve MinGW as they are: each is seen through a directory of links of its own,
# so that no other header of the host reaches the cross compiler. pugixml, whose Debian -dev
# package holds only Linux binaries, is built here from its Debian source package, which
# scripts/setup-mingw fetches.
set(MERVALOX_HOST_INCLUDE_DIR /usr/include CACHE PATH "Where the Debian packages put their headers")
set(MERVALOX_PUGIXML_SOURCE_DIR ${PROJECT_SOURCE_DIR}/build/third-party/pugixml CACHE PATH
    "pugixml's sources for the cross build (scripts/setup-mingw fetches them)")

# mervalox_host_headers(TARGET PACKAGE ENTRY...) makes the interface target TARGET of the headers
# ENTRY... (files or directories under MERVALOX_HOST_INCLUDE_DIR) of the Debian package PACKAGE.
function(mervalox_host_headers target package)
  string(MAKE_C_IDENTIFIER ${target} dir_name)
  set(dir ${PROJECT_BINARY_DIR}/host-headers/${dir_name})
  file(MAKE_DIRECTORY ${dir})
  foreach(entry ${ARGN})
    if(NOT EXISTS ${MERVALOX_HOST_INCLUDE_DIR}/${entry})
      message(FATAL_ERROR "no ${MERVALOX_HOST_INCLUDE_DIR}/${entry}: install ${package} (scripts/setup-mingw)")
    endif()
    file(CREATE_LINK ${MERVALOX_HOST_INCLUDE_DIR}/${entry} ${dir}/${entry} SYMBOLIC)
  endforeach()
  add_library(${target} INTERFACE IMPORTED GLOBAL)
  set_target_properties(${target} PROPERTIES INTERFACE_INCLUDE_DIRECTORIES ${dir})
endfunction()

if(MERVALOX_BUILD_APPS)
  mervalox_host_headers(CLI11::CLI11 libcli11-dev CLI)
  mervalox_host_headers(nlohmann_json::nlohmann_json nlohmann-json3-dev nlohmann)

  if(NOT EXISTS ${MERVALOX_PUGIXML_SOURCE_DIR}/src/pugixml.cpp)
    message(FATAL_ERROR "no pugixml sources in ${MERVALOX_PUGIXML_SOURCE_DIR}: run scripts/setup-mingw")
  endif()
  add_library(mervalox_pugixml STATIC ${MERVALOX_PUGIXML_SOURCE_DIR}/src/pugixml.cpp)
  target_include_directories(mervalox_pugixml SYSTEM PUBLIC ${MERVALOX_PUGIXML_SOURCE_DIR}/src)
  # Third-party code: built as its makers build it, without this project's warnings.
  target_compile_options(mervalox_pugixml PRIVATE -w)
  add_library(pugixml::pugixml ALIAS mervalox_pugixml)
endif()

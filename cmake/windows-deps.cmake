# Windows cross builds: the build machine's header-only libraries as the targets find_package gives.
# Only their folders are linked into one include folder: /usr/include itself would bring glibc's
# headers in front of mingw's.
if(NOT CMAKE_CROSSCOMPILING OR DEFINED TALVANIX_CROSS_INCLUDE)
  return()
endif()

set(TALVANIX_CROSS_INCLUDE ${CMAKE_BINARY_DIR}/cross-include)
file(MAKE_DIRECTORY ${TALVANIX_CROSS_INCLUDE})
foreach(dir boost nlohmann fmt spdlog)
  if(NOT IS_DIRECTORY /usr/include/${dir})
    message(FATAL_ERROR "/usr/include/${dir} is missing: install the headers (scripts/deps)")
  endif()
  file(CREATE_LINK /usr/include/${dir} ${TALVANIX_CROSS_INCLUDE}/${dir} SYMBOLIC)
endforeach()

# package, target, compile definitions, linked targets
set(cross_packages
    "Boost|Boost::headers||"
    "nlohmann_json|nlohmann_json::nlohmann_json||"
    "fmt|fmt::fmt|FMT_HEADER_ONLY|"
    "spdlog|spdlog::spdlog|SPDLOG_FMT_EXTERNAL|fmt::fmt")
file(GLOB host_package_dirs /usr/lib/*/cmake /usr/share/cmake /usr/lib/cmake)
foreach(entry IN LISTS cross_packages)
  string(REPLACE "|" ";" entry "${entry}")
  list(GET entry 0 package)
  list(GET entry 1 target)
  list(GET entry 2 definitions)
  list(GET entry 3 links)
  # The host's version file still answers version requests.
  set(patterns)
  foreach(dir IN LISTS host_package_dirs)
    list(APPEND patterns ${dir}/${package}*/${package}ConfigVersion.cmake
         ${dir}/${package}*/${package}-config-version.cmake)
  endforeach()
  file(GLOB version_file ${patterns})
  if(NOT version_file)
    message(FATAL_ERROR "No CMake version file for ${package} under ${host_package_dirs}")
  endif()
  list(GET version_file 0 version_file)
  set(package_dir ${CMAKE_BINARY_DIR}/cross-cmake/${package})
  file(WRITE ${package_dir}/${package}ConfigVersion.cmake "include(\"${version_file}\")\n")
  file(WRITE ${package_dir}/${package}Config.cmake "\
if(NOT TARGET ${target})
  add_library(${target} INTERFACE IMPORTED)
  set_target_properties(${target} PROPERTIES
    INTERFACE_INCLUDE_DIRECTORIES \"${TALVANIX_CROSS_INCLUDE}\"
    INTERFACE_COMPILE_DEFINITIONS \"${definitions}\"
    INTERFACE_LINK_LIBRARIES \"${links}\")
endif()
")
  set(${package}_DIR ${package_dir} CACHE PATH "" FORCE)
endforeach()

# Windows 10 API level; a lean windows.h leaves out winsock.h, which clashes with Asio's
# winsock2.h.
add_compile_definitions(_WIN32_WINNT=0x0A00 WIN32_LEAN_AND_MEAN NOMINMAX)

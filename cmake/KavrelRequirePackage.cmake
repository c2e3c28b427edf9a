# kavrel_require_package(<Name> [<find_package arguments>...] DEBIAN <package>...)
#
# find_package(<Name> <arguments>) for the directory that uses the package. When the package is
# missing, the configure stops with a message naming the directory that needs it and the Debian
# package(s) that provide it, so that a fresh machine learns what to install in one step.
# Call it in the CMakeLists.txt of the directory that links the package, never at the top
# level: a build that leaves that directory out (e.g. the main job alone) never needs it.
# A macro, so that <Name>_FOUND and the package's variables reach the caller's scope.
macro(kavrel_require_package kavrel_rp_name)
  cmake_parse_arguments(kavrel_rp "" "" "DEBIAN" ${ARGN})
  if(NOT kavrel_rp_DEBIAN)
    message(FATAL_ERROR "kavrel_require_package(${kavrel_rp_name}): name the Debian package with DEBIAN <package>")
  endif()
  find_package(${kavrel_rp_name} ${kavrel_rp_UNPARSED_ARGUMENTS} QUIET)
  if(NOT ${kavrel_rp_name}_FOUND)
    file(RELATIVE_PATH kavrel_rp_where ${PROJECT_SOURCE_DIR} ${CMAKE_CURRENT_SOURCE_DIR})
    set(kavrel_rp_version "")
    if(kavrel_rp_UNPARSED_ARGUMENTS MATCHES "^([0-9][0-9.]*)")
      set(kavrel_rp_version " ${CMAKE_MATCH_1} or later")
    endif()
    list(JOIN kavrel_rp_DEBIAN " " kavrel_rp_packages)
    message(FATAL_ERROR
      "${kavrel_rp_where}/ needs ${kavrel_rp_name}${kavrel_rp_version}, which was not found.\n"
      "On Debian install it with:  apt-get install ${kavrel_rp_packages}\n"
      "(scripts/install-deps installs everything the tests and benchmarks use). "
      "The library and kavrel-fit alone need none of it: cmake --preset default.")
  endif()
endmacro()

# The `uninstall` target: removes what the last install from this build put
# in place (see uninstall.cmake.in beside this file). The project's own
# directories, removed when uninstalling leaves them empty, are those no other
# package shares: the headers', the plug-ins' parent, the CMake package's and
# the Python package's.
cmake_path(GET ZELM_PLUGIN_INSTALL_DIR PARENT_PATH zelm_plugin_parent_dir)
set(ZELM_OWN_INSTALL_DIRS
  "${CMAKE_INSTALL_INCLUDEDIR}/zelm"
  "${zelm_plugin_parent_dir}"
  "${CMAKE_INSTALL_LIBDIR}/cmake/${PROJECT_NAME}")
if(TARGET zelm_python)
  list(APPEND ZELM_OWN_INSTALL_DIRS "${ZELM_PYTHON_INSTALL_DIR}/zelm")
endif()
# Matched against the installed paths, wherever the prefix was.
list(TRANSFORM ZELM_OWN_INSTALL_DIRS REPLACE "^/+" "")
list(TRANSFORM ZELM_OWN_INSTALL_DIRS REPLACE "(.+)" "[[\\1]]")
list(JOIN ZELM_OWN_INSTALL_DIRS " " ZELM_OWN_INSTALL_DIRS)

configure_file(cmake/uninstall.cmake.in "${PROJECT_BINARY_DIR}/cmake_uninstall.cmake" @ONLY)
add_custom_target(uninstall
  COMMAND "${CMAKE_COMMAND}" -P "${PROJECT_BINARY_DIR}/cmake_uninstall.cmake"
  COMMENT "Removing what was installed from this build"
  VERBATIM)

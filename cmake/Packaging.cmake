# Debian packages of an installation under /usr (`make deb`, which configures
# the build for it; `cmake --build <build> --target package` runs CPack):
#
#   dizazuz-oruzoz      what runs on every host of a lab: the library, the
#                       zelm tool, the bundled plug-ins, the Python module,
#                       the manual page, the bash completion and the
#                       tmpfiles.d snippet;
#   dizazuz-oruzoz-dev  what building against it needs: the headers, the
#                       library's link name, the plug-in support library, the
#                       CMake package and the pkg-config files.
#
# Two packages, as Debian splits a library: hosts get no compiler-only files
# (nor their dependency on nlohmann-json3-dev), and a developer's machine
# installs both. Binaries are stripped; the dependencies on shared libraries
# come from dpkg-shlibdeps.
set(ZELM_DEB_RUNTIME_PACKAGE dizazuz-oruzoz)
set(ZELM_DEB_DEV_PACKAGE ${ZELM_DEB_RUNTIME_PACKAGE}-dev)
set(ZELM_DEB_MAINTAINER "Seed 79b70d05 maintainers <maintainers@users.noreply.c-seed-79b70d05.example>"
    CACHE STRING "The Maintainer field of the Debian packages")

set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME ${ZELM_DEB_RUNTIME_PACKAGE})
set(CPACK_PACKAGE_VENDOR ${PROJECT_NAME})
set(CPACK_PACKAGE_DESCRIPTION_SUMMARY ${PROJECT_DESCRIPTION})
# Installed as `cmake --install` does, with the real prefix and the package's
# tree as DESTDIR: the install steps that write the installed prefix into
# files (pkg-config files, the manual page) must see /usr, not the tree.
set(CPACK_SET_DESTDIR ON)
set(CPACK_PACKAGING_INSTALL_PREFIX ${CMAKE_INSTALL_PREFIX})
set(CPACK_STRIP_FILES ON)
# Debian's manual pages are compressed (gzip -9n, so the package's bytes do
# not depend on when it was built).
set(CPACK_PRE_BUILD_SCRIPTS ${CMAKE_CURRENT_LIST_DIR}/deb_compress_manual_pages.cmake)

set(CPACK_DEB_COMPONENT_INSTALL ON)
# Install rules without a component are in CMake's "Unspecified" one.
set(CPACK_COMPONENTS_ALL Unspecified dev)
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_MAINTAINER ${ZELM_DEB_MAINTAINER})
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
# The package's own library, which the tool and the Python module link: a
# shlibs entry lets dpkg-shlibdeps (here and in packages built against it)
# name the package that provides it.
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS ON)
set(CPACK_DEBIAN_PACKAGE_GENERATE_SHLIBS_POLICY ">=")
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_NAME ${ZELM_DEB_RUNTIME_PACKAGE})
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_SECTION utils)
set(CPACK_COMPONENT_UNSPECIFIED_DESCRIPTION [[
The library, the zelm command-line tool, the bundled device families
(simulated devices, Modbus TCP and RTU), the Python module zelm, the manual
page, the bash completion and the systemd-tmpfiles snippet of the shared lock
directory.]])
set(zelm_runtime_depends "")
if(TARGET zelm_python)
  # The extension is built for one interpreter's ABI (cpython-3XY).
  set(Python_EXECUTABLE ${ZELM_PYTHON})
  find_package(Python 3.11 REQUIRED COMPONENTS Interpreter)
  math(EXPR zelm_python_next_minor "${Python_VERSION_MINOR} + 1")
  set(zelm_runtime_depends
      "python3 (>= ${Python_VERSION_MAJOR}.${Python_VERSION_MINOR}), python3 (<< ${Python_VERSION_MAJOR}.${zelm_python_next_minor})")
endif()
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_DEPENDS "${zelm_runtime_depends}")
# The loader's cache through Debian's ldconfig trigger; the shared lock
# directory made at once and the Python module compiled on install, its byte
# code removed on removal (as debhelper's scripts do).
set(zelm_deb_control_dir "${PROJECT_BINARY_DIR}/deb-control")
foreach(script IN ITEMS postinst prerm triggers)
  configure_file(packaging/deb/${script}.in "${zelm_deb_control_dir}/${script}" @ONLY)
endforeach()
set(CPACK_DEBIAN_UNSPECIFIED_PACKAGE_CONTROL_EXTRA
    "${zelm_deb_control_dir}/postinst;${zelm_deb_control_dir}/prerm;${zelm_deb_control_dir}/triggers")

set(CPACK_DEBIAN_DEV_PACKAGE_NAME ${ZELM_DEB_DEV_PACKAGE})
set(CPACK_DEBIAN_DEV_PACKAGE_SECTION libdevel)
set(CPACK_COMPONENT_DEV_DESCRIPTION [[
Development files: the headers, the plug-in support library that plug-ins
compile in, the CMake package (find_package(dizazuz_oruzoz)) and the
pkg-config files (dizazuz_oruzoz, zelm_plugin_support).]])
# The public headers use nlohmann::json.
set(CPACK_DEBIAN_DEV_PACKAGE_DEPENDS
    "${ZELM_DEB_RUNTIME_PACKAGE} (= ${PROJECT_VERSION}), nlohmann-json3-dev (>= 3.11)")

include(CPack)

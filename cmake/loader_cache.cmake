# Keeping the dynamic loader's cache in step with installing and uninstalling
# (included by the install and uninstall scripts, in script mode).
#
# A program linked with `pkg-config --libs dizazuz_oruzoz` records no
# run-time path: the loader finds the library in its cache, which ldconfig
# builds from the directories of /etc/ld.so.conf (/usr/local/lib among them),
# and a library put there or taken away is unknown to the cache, or still in
# it, until ldconfig runs again. This is what a library's package does through
# its ldconfig trigger; installing into any other directory (a prefix of one's
# own, a DESTDIR staging tree) leaves the cache alone.

# Install scripts run under CMake's oldest policies; this file's functions
# keep these (include() scopes them to this file).
cmake_policy(VERSION 3.25)

# Sets <out> to the shared libraries among <files> that lie in a directory the
# loader's cache is built from. The directories are compared by real path, as
# ldconfig names some through symbolic links (/lib for /usr/lib); they must
# still exist.
function(zelm_libraries_in_loader_directories out files)
  set(libraries "")
  foreach(file IN LISTS files)
    cmake_path(GET file FILENAME name)
    if(name MATCHES "^lib.*\\.so(\\.[0-9]+)*$")
      list(APPEND libraries "${file}")
    endif()
  endforeach()
  set(found "")
  find_program(zelm_ldconfig ldconfig PATHS /sbin /usr/sbin NO_CACHE)
  if(libraries AND zelm_ldconfig)
    # -N -X: list the directories without writing the cache or links, which
    # any user may do.
    execute_process(COMMAND "${zelm_ldconfig}" -v -N -X
                    OUTPUT_VARIABLE listing ERROR_QUIET)
    string(REGEX MATCHALL "(^|\n)/[^:\n]*:" directories "${listing}")
    set(searched "")
    foreach(directory IN LISTS directories)
      string(REGEX REPLACE "^\n?(.*):$" "\\1" directory "${directory}")
      file(REAL_PATH "${directory}" directory)
      list(APPEND searched "${directory}")
    endforeach()
    foreach(library IN LISTS libraries)
      cmake_path(GET library PARENT_PATH directory)
      if(EXISTS "${directory}")
        file(REAL_PATH "${directory}" directory)
        if(directory IN_LIST searched)
          list(APPEND found "${library}")
        endif()
      endif()
    endforeach()
  endif()
  set(${out} "${found}" PARENT_SCOPE)
endfunction()

# Runs ldconfig when <libraries> is not empty. Without the right to write the
# cache (not root), says in one line that the programs cannot find them until
# ldconfig runs.
function(zelm_refresh_loader_cache libraries)
  if(NOT libraries)
    return()
  endif()
  find_program(zelm_ldconfig ldconfig PATHS /sbin /usr/sbin NO_CACHE)
  list(JOIN libraries ", " named)
  execute_process(COMMAND "${zelm_ldconfig}" RESULT_VARIABLE status ERROR_VARIABLE error
                  ERROR_STRIP_TRAILING_WHITESPACE)
  if(status EQUAL 0)
    message(STATUS "Refreshed the dynamic loader's cache (ldconfig) for ${named}")
  else()
    string(REPLACE "\n" "; " error "${error}")
    message(WARNING "ldconfig could not refresh the dynamic loader's cache for ${named} (${error}): "
                    "run ldconfig as root")
  endif()
endfunction()

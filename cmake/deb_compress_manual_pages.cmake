# Run by CPack on the tree it is about to package: compresses the manual
# pages as Debian's are (gzip -9n, with no name or time in the header, so that
# the package does not depend on when it was built).
file(GLOB_RECURSE zelm_staged_files "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
list(FILTER zelm_staged_files INCLUDE REGEX "/share/man/man[1-9]/[^/]+\\.[1-9]$")
foreach(page IN LISTS zelm_staged_files)
  execute_process(COMMAND gzip -9nf "${page}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "could not compress the manual page ${page}")
  endif()
endforeach()

# ctest names a skipped test without its output, where the reason is; after
# every ctest run in `build_dir`, skip_reasons.py prints each skipped test's
# reason. ctest reads CTestCustom.cmake in the directory it tests.
function(zelm_report_skip_reasons build_dir)
  set(zelm_skip_reasons_script "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/skip_reasons.py")
  set(zelm_ctest_temporary "${build_dir}/Testing/Temporary")
  configure_file("${CMAKE_CURRENT_FUNCTION_LIST_DIR}/CTestCustom.cmake.in" "${build_dir}/CTestCustom.cmake" @ONLY)
endfunction()

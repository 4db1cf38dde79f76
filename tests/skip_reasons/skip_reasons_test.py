#!/usr/bin/python3
"""The skip reasons as ctest prints them after a run: a project whose tests
skip as the suite's tests skip (GoogleTest, a script's skip line, pytest
inside a passing test), or fail or pass without skipping, is run by ctest,
and what ctest printed after its summary must name each skip and its reason.

  skip_reasons_test.py SKIP_REASONS_DIRECTORY SCRATCH_DIRECTORY
"""

import pathlib
import shutil
import subprocess
import sys

GTEST_SKIP = r"\\[  SKIPPED \\]"  # what gtest_discover_tests sets
SCRIPT_SKIP = "^skipped: "

# (test, its output, its skip expression or None, what the report says of it)
CASES = [
    ("gtest_with_message",
     ["[ RUN      ] Lock.OtherUser", "lock_test.cpp:42: Skipped", "needs root to act as another user", "",
      "[  SKIPPED ] Lock.OtherUser (0 ms)"],
     GTEST_SKIP, ["gtest_with_message: needs root to act as another user"]),
    ("gtest_without_message",
     ["[ RUN      ] Lock.Silent", "lock_test.cpp:50: Skipped", "", "[  SKIPPED ] Lock.Silent (0 ms)"],
     GTEST_SKIP, ["gtest_without_message: no reason given"]),
    ("script_skip", ["skipped: no systemd-tmpfiles here"], SCRIPT_SKIP,
     ["script_skip: no systemd-tmpfiles here"]),
    ("pytest_inside", ["..s.", "SKIPPED [1] test_device.py:154: the Modbus family is not built",
                       "3 passed, 1 skipped in 0.50s"], None,
     ["pytest_inside: test_device.py:154: the Modbus family is not built"]),
    ("passes", ["[  PASSED  ] 1 test."], None, []),
    ("fails_without_skipping", ["something broke"], None, []),
]


def project(directory, reasons_directory):
    lines = ["cmake_minimum_required(VERSION 3.20)", "project(skips NONE)", "enable_testing()",
             f'include("{reasons_directory}/skip_reasons.cmake")',
             "zelm_report_skip_reasons(${CMAKE_BINARY_DIR})"]
    for name, output, skip, _ in CASES:
        (directory / f"{name}.txt").write_text("\n".join(output) + "\n")
        status = 1 if name.startswith("fails") else 0
        lines.append(f'add_test(NAME {name} COMMAND sh -c "cat {name}.txt; exit {status}")')
        lines.append(f"set_tests_properties({name} PROPERTIES WORKING_DIRECTORY {directory})")
        if skip:
            lines.append(f'set_tests_properties({name} PROPERTIES SKIP_REGULAR_EXPRESSION "{skip}")')
    (directory / "CMakeLists.txt").write_text("\n".join(lines) + "\n")


def report(ctest_output):
    """The lines the report printed, or None when it printed nothing."""
    lines = ctest_output.splitlines()
    if "Skipped, and why:" not in lines:
        return None
    start = lines.index("Skipped, and why:") + 1
    return [line.strip() for line in lines[start:] if line.startswith("  ")]


def main(reasons_directory, scratch):
    shutil.rmtree(scratch, ignore_errors=True)
    scratch.mkdir(parents=True)
    project(scratch, reasons_directory)
    build = scratch / "build"
    subprocess.run(["cmake", "-S", str(scratch), "-B", str(build)], check=True, capture_output=True, timeout=60)
    ran = subprocess.run(["ctest", "--test-dir", str(build), "-j2"], capture_output=True, text=True, timeout=60)
    expected = [reason for *_, reasons in CASES for reason in reasons]
    printed = report(ran.stdout)
    failures = []
    if printed is None or sorted(printed) != sorted(expected):
        failures.append(f"the report said {printed}, not {expected}")
    if "Problem executing post-test command" in ran.stdout + ran.stderr:
        failures.append("the report failed, which ctest counts as an error of the run")
    if failures:
        print("\n".join(failures), "\nctest printed:\n" + ran.stdout + ran.stderr, sep="\n")
        return 1
    shutil.rmtree(scratch)
    return 0


if __name__ == "__main__":
    sys.exit(main(pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])))

#!/usr/bin/python3
"""Says why each test of the last ctest run was skipped: ctest shows a
skipped test's name but not its output, where the reason is.

  skip_reasons.py TESTING_TEMPORARY_DIRECTORY

Reads ctest's log of the run (Testing/Temporary/LastTest.log, which is
LastTest.log.tmp until the run has ended, after this) and prints,
after ctest's own summary, one line per skipped test with its reason: a
GoogleTest skip's message, a script's "skipped: REASON" line, and each test
that pytest skipped inside a ctest test (pytest -rs). Prints nothing when
nothing was skipped. Exits 0 whatever it finds, since ctest counts a failing
post-test command as an error of the run.
"""

import re
import sys

ENTRY = re.compile(r"^\d+/\d+ Testing: (.+)$", re.M)
OUTPUT = re.compile(r"^Output:\n-+\n(.*?)^<end of output>$(.*)", re.M | re.S)
SKIPPED_BY_OUTPUT = "Skip regular expression found in output"
GTEST_SKIP = re.compile(r"^[^\n]*: Skipped\n(.*?)^\[  SKIPPED \]", re.M | re.S)
SCRIPT_SKIP = re.compile(r"^skipped: (.+)$", re.M)
PYTEST_SKIP = re.compile(r"^SKIPPED \[\d+\] (.+)$", re.M)


def skip_reasons(log):
    """(test, reason) for every skip that the log of a ctest run shows."""
    reasons = []
    names = ENTRY.findall(log)
    for name, entry in zip(names, ENTRY.split(log)[2::2]):
        parts = OUTPUT.search(entry)
        output, status = parts.groups() if parts else ("", entry)
        if SKIPPED_BY_OUTPUT in status:
            said = [" ".join(message.split()) for message in GTEST_SKIP.findall(output)] + SCRIPT_SKIP.findall(output)
            reasons += [(name, reason) for reason in said if reason] or [(name, "no reason given")]
        reasons += [(name, reason) for reason in PYTEST_SKIP.findall(output)]
    return reasons


def main(directory):
    log_path = f"{directory}/LastTest.log.tmp"
    try:
        with open(log_path, errors="replace") as log:
            reasons = skip_reasons(log.read())
    except FileNotFoundError:
        return 0  # no tests ran (ctest -N)
    except OSError as error:
        print(f"skip reasons: cannot read {log_path}: {error.strerror}")
        return 0
    if reasons:
        print("Skipped, and why:")
        for name, reason in reasons:
            print(f"  {name}: {reason}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1]))

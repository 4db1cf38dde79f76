"""A pytest run as ctest runs the module's tests leaves no temporary files:
none in the system's temporary directory (pytest's default, pytest-of-<user>)
and, once it passed, none of its own in the build directory.

  temporary_files_check.py PYTEST COMMAND...
"""

import os
import pathlib
import subprocess
import sys
import tempfile


def main(command):
    basetemps = [argument.split("=", 1)[1] for argument in command if argument.startswith("--basetemp=")]
    with tempfile.TemporaryDirectory() as system_tmp:
        ran = subprocess.run(command, env=dict(os.environ, TMPDIR=system_tmp), capture_output=True, text=True,
                             timeout=300)
        left = sorted(path.name for path in pathlib.Path(system_tmp).iterdir())
    failures = []
    if ran.returncode != 0:
        failures.append(f"the run failed ({ran.returncode}), ending:\n{(ran.stdout + ran.stderr)[-3000:]}")
    if left:
        failures.append(f"the run left {', '.join(left)} in the system's temporary directory")
    if not basetemps:
        failures.append("the run has no temporary directory of its own (--basetemp)")
    elif ran.returncode == 0 and os.path.exists(basetemps[-1]):
        failures.append(f"the run passed and left its temporary directory {basetemps[-1]}")
    print("\n".join(failures) or "pytest's temporary files: none left")
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

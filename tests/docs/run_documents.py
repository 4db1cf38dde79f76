#!/usr/bin/python3
"""Runs the command blocks of documents as a reader runs them after the
quick start, and compares what they print with what the documents show.

  run_documents.py --source DIR --build DIR --scratch DIR DOCUMENT...

Each document is read in a place of its own under the scratch directory:
its own HOME, TMPDIR (so its own lock directory) and XDG directories, and a
view of the checkout (the source's files, with `build` the build directory
under test) as the working directory, with build/bin first on PATH and
build/python on PYTHONPATH. Its blocks run in order and share that place:
- a shell session (a ``` or ```console block with `$ ` prompts) runs in one
  bash, command after command, and each command's output is compared with
  the output shown for it (see shell_session.py, and what_varies.py for
  what may differ);
- a ```sh block runs in one bash and must succeed;
- a ```python block runs with /usr/bin/python3, and what each print() call
  printed first is compared with the comment on its line;
- a block after <!-- saved as: NAME --> is saved as NAME in the working
  directory; one after <!-- not run: REASON --> is reported as skipped.
Prints one line per block run or skipped and, for each difference, the
document's line, the command and the diff. Exits 1 when a block failed.
"""

import argparse
import json
import os
import pathlib
import re
import shutil
import signal
import subprocess
import sys

import document_blocks
import python_example
import shell_session
import what_varies

BLOCK_TIMEOUT = 300   # seconds; the cluster session alone waits 30
JOB_OUTPUT_WAIT = 30  # seconds a background job may take to print what is shown
PYTHON = "/usr/bin/python3"
MARK = re.compile(r"\n?\x1e([\w-]+)\x1e\n")
# Addresses that a run may reach: loopback only.
IPV4_ADDRESS = re.compile(r"(?<![\w.])\d{1,3}(?:\.\d{1,3}){3}(?![\w.])")
URL_HOST = re.compile(r"\bhttps?://(\[[^\]]*\]|[^/:\s,'\"]+)")
LOOPBACK = re.compile(r"127\.\d+\.\d+\.\d+|localhost|\[::1\]")

# The session's own shell functions: a mark after each command, so that its
# output can be told from the next one's, keeping the command's exit status;
# and what a background job has printed once it printed as many lines as
# shown (its file appears once the job has started).
SESSION_PRELUDE = rf"""
__doc_mark() {{ local status=$?; printf '\n\036%s\036\n' "$1"; return $status; }}
__doc_job_output() {{
    local deadline=$((SECONDS + {JOB_OUTPUT_WAIT}))
    while [ "$(cat "$1" 2>/dev/null | wc -l)" -lt "$2" ] && [ $SECONDS -lt $deadline ]; do sleep 0.05; done
    cat "$1"
}}
ulimit -c 0
"""
SESSION_TEARDOWN = "__doc_mark end\nkill $(jobs -p) 2>/dev/null\nwait\n"


class Place:
    """Where one document's blocks run, and how its run differs from the
    document's."""

    def __init__(self, source, build, scratch, document):
        self.root = scratch
        shutil.rmtree(scratch, ignore_errors=True)
        self.view = scratch / "checkout"
        self.view.mkdir(parents=True)
        for entry in source.iterdir():
            if entry.name != "build":
                (self.view / entry.name).symlink_to(entry)
        (self.view / "build").symlink_to(build)
        self.home = scratch / "home"
        self.tmp = scratch / "tmp"
        runtime = scratch / "runtime"
        for directory in (self.home, self.tmp, runtime):
            directory.mkdir(mode=0o700)
        self.environment = {name: value for name, value in os.environ.items()
                            if not name.startswith(("ZELM_", "PYTHON", "XDG_"))
                            and name not in ("BASH_ENV", "ENV", "CDPATH")}
        self.environment.update(
            HOME=str(self.home), TMPDIR=str(self.tmp), XDG_RUNTIME_DIR=str(runtime),
            XDG_CONFIG_HOME=str(self.home / ".config"), XDG_CACHE_HOME=str(self.home / ".cache"),
            XDG_DATA_HOME=str(self.home / ".local/share"), XDG_STATE_HOME=str(self.home / ".local/state"),
            PATH=f"{self.view}/build/bin:{os.environ.get('PATH', '/usr/bin:/bin')}",
            PYTHONPATH=f"{self.view}/build/python", PWD=str(self.view), LC_ALL="C.UTF-8")
        checkout = what_varies.DOCUMENTED_CHECKOUT
        self.substitutions = what_varies.Substitutions(
            [block.text + block.argument for block in document_blocks.blocks(document)], self.tmp,
            [(str(self.view), checkout), (str(build.resolve()), checkout + "/build"),
             (str(source.resolve()), checkout)])
        self.count = 0

    def file(self, suffix, text):
        """A new file of the run's own, holding `text`."""
        self.count += 1
        path = self.root / f"block-{self.count}{suffix}"
        path.write_text(text)
        return path

    def run(self, arguments, timeout=BLOCK_TIMEOUT):
        """(exit status or None when it timed out, output): `arguments` run in
        the working directory, in a process group of their own that is gone
        when this returns."""
        process = subprocess.Popen(arguments, cwd=self.view, env=self.environment, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT, start_new_session=True)
        try:
            output, _ = process.communicate(timeout=timeout)
            status = process.returncode
        except subprocess.TimeoutExpired:
            os.killpg(process.pid, signal.SIGKILL)
            output, _ = process.communicate()
            status = None
        try:
            os.killpg(process.pid, signal.SIGKILL)  # whatever the commands left behind
        except ProcessLookupError:
            pass
        return status, output.decode(errors="replace")


# The documents' names as the reader knows them (relative to the checkout).
DOCUMENT_NAMES = {}


def where(block, index=None):
    """The document and line of `block`, or of its line `index`."""
    return f"{DOCUMENT_NAMES[block.document]}:{block.line if index is None else block.line_of(index)}"


def session_script(block, commands, place, jobs):
    parts = [SESSION_PRELUDE, f"cd {shell_quote(place.view)}\n"]
    if block.directive == "setup":
        setup = place.substitutions.into_run(block.argument)
        parts.append(f"{{ {setup}\n}} > {jobs}/setup 2>&1 || {{ cat {jobs}/setup; __doc_mark setup-failed; exit; }}\n")
    for number, command in enumerate(commands):
        text = place.substitutions.into_run(command.text)
        if command.background:
            parts.append(f"{text} > {jobs}/{number} 2>&1 &\n__doc_job_output {jobs}/{number} {len(command.shown)}\n")
        else:
            parts.append(f"{text}\n")
        parts.append(f"__doc_mark {number}\n")
    parts.append(SESSION_TEARDOWN)
    return "".join(parts)


def shell_quote(path):
    return "'" + str(path).replace("'", "'\\''") + "'"


def printed_lines(text, place, script):
    """The lines a command printed, as the document would show them: the
    run's own places and ports given back, without the notices that this
    shell (not an interactive one) gives of a job that a signal ended."""
    notice = re.compile(rf"^{re.escape(str(script))}: line \d+: +\d+ ")
    kept = "\n".join(line for line in text.split("\n") if not notice.match(line))
    return shell_session.trimmed(place.substitutions.out_of_run(kept).split("\n"))


def run_session(block, place):
    commands = shell_session.commands(block.text)
    jobs = place.root / f"jobs-{block.line}"
    jobs.mkdir()
    script = place.file(".sh", session_script(block, commands, place, shell_quote(jobs)))
    status, output = place.run(["/usr/bin/bash", str(script)])
    pieces = MARK.split(output)
    printed = dict(zip(pieces[1::2], pieces[0::2]))
    if "setup-failed" in printed:
        return [f"{where(block)}: its setup failed:\n{printed['setup-failed']}"]
    failures = []
    for number, command in enumerate(commands):
        if str(number) not in printed:
            failures.append(f"{where(block, command.index)}: $ {command.text}\n"
                            f"did not finish{' in time' if status is None else ''}; the session printed:\n"
                            + place.substitutions.out_of_run(output))
            break
        difference = shell_session.difference(
            what_varies.normalised(command.shown),
            what_varies.normalised(printed_lines(printed[str(number)], place, script)), command.abridged)
        if difference:
            failures.append(f"{where(block, command.index)}: $ {command.text}\n{difference}")
    return failures


def run_script(block, place):
    script = place.file(".sh", place.substitutions.into_run(block.text))
    status, output = place.run(["/usr/bin/bash", str(script)])
    if status == 0:
        return []
    return [f"{where(block)}: the script {'timed out' if status is None else f'exited {status}'}:\n"
            + place.substitutions.out_of_run(output)]


def run_python(block, place):
    example = place.file(".py", place.substitutions.into_run(block.text))
    record = example.with_suffix(".json")
    driver = pathlib.Path(python_example.__file__).resolve()
    status, output = place.run([PYTHON, str(driver), str(example), str(record)])
    if status != 0:
        return [f"{where(block)}: the example {'timed out' if status is None else f'exited {status}'}:\n"
                + place.substitutions.out_of_run(output)]
    printed = {}
    for line, text in json.loads(record.read_text()):
        printed.setdefault(line, text)
    failures = []
    for line, shown in python_example.shown_prints(block.text).items():
        if line not in printed:
            failures.append(f"{where(block, line - 1)}: this print() printed nothing; the document shows {shown!r}")
            continue
        difference = shell_session.difference(
            what_varies.normalised([shown]),
            what_varies.normalised([place.substitutions.out_of_run(printed[line])]), abridged=False)
        if difference:
            failures.append(f"{where(block, line - 1)}: print() printed otherwise:\n{difference}")
    return failures


def save(block, place):
    (place.view / block.argument).write_text(place.substitutions.into_run(block.text))


def runner(block):
    """How `block` is run, or None when it holds no commands."""
    if block.language == "python":
        return run_python
    if block.language == "sh":
        return run_script
    if block.language in ("", "console") and shell_session.is_session(block.text):
        return run_session
    return None


def refusal(block):
    """Why `block` must not run (it would reach beyond loopback), or []."""
    text = block.text + "\n" + block.argument
    foreign = sorted({address for address in IPV4_ADDRESS.findall(text) + URL_HOST.findall(text)
                      if not LOOPBACK.fullmatch(address)})
    if not foreign:
        return []
    return [f"{where(block)}: names {', '.join(foreign)}, not on loopback: tests reach loopback only; "
            "mark the block <!-- not run: REASON -->"]


def check(document, source, build, scratch):
    """(blocks run, blocks failed, blocks skipped, failures) of one document."""
    place = Place(source, build, scratch, document)
    ran = failed = skipped = 0
    failures = []
    for block in document_blocks.blocks(document):
        if block.directive == "saved as":
            save(block, place)
            continue
        run = runner(block)
        if block.directive == "not run":
            print(f"{where(block)}: skipped: {' '.join(block.argument.split())}")
            skipped += 1
        elif run:
            found = refusal(block) or run(block, place)
            print(f"{where(block)}: {'FAILED' if found else 'ok'}", flush=True)
            failures += found
            ran += 1
            failed += bool(found)
    if not failures:
        shutil.rmtree(scratch, ignore_errors=True)
    return ran, failed, skipped, failures


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--source", type=pathlib.Path, required=True)
    parser.add_argument("--build", type=pathlib.Path, required=True)
    parser.add_argument("--scratch", type=pathlib.Path, required=True)
    parser.add_argument("documents", nargs="+", type=pathlib.Path)
    arguments = parser.parse_args()
    totals = [0, 0, 0]
    failures = []
    for document in arguments.documents:
        document = (arguments.source / document).resolve()
        DOCUMENT_NAMES[document] = str(document.relative_to(arguments.source.resolve()))
        *counts, found = check(document, arguments.source.resolve(), arguments.build.resolve(),
                               arguments.scratch / DOCUMENT_NAMES[document].replace("/", "_"))
        totals = [total + count for total, count in zip(totals, counts)]
        failures += found
    for failure in failures:
        print(f"\n{failure}")
    ran, failed, skipped = totals
    print(f"\ndocumented blocks: {ran - failed} passed, {failed} failed, {skipped} not run")
    return 1 if failures else 0

if __name__ == "__main__":
    sys.exit(main())

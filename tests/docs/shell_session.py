"""A documented shell session: the commands after `$ ` prompts, each with the
output the document shows for it, and how an output is compared.

A command goes on over lines that end with a backslash and over the lines of
its here-document. Its output is every line up to the next prompt. A command
ending in `&` runs in the background, and what the document shows after it
is what the job has printed by then. A command whose comment says
"abridged" shows only some of its output: lines `...` stand for any number
of lines left out, and each shown stretch must appear, in order, in what was
printed.
"""

import dataclasses
import difflib
import re

PROMPT = "$ "
HERE_DOCUMENT = re.compile(r"<<-?\s*(['\"]?)(\w+)\1")
BACKGROUND = re.compile(r"^(.*?[^&])&\s*(?:#.*)?\Z", re.S)
ABRIDGED = re.compile(r"#.*\babridged\b")
LEFT_OUT = "..."


@dataclasses.dataclass
class Command:
    index: int              # the block's line of its prompt, counted from 0
    text: str               # what the shell runs
    shown: list[str]        # the output the document shows
    background: bool
    abridged: bool


def is_session(text):
    return any(line.startswith(PROMPT) for line in text.splitlines())


def commands(text):
    """The commands of a session block, in order."""
    lines = text.splitlines()
    found = []
    index = 0
    while index < len(lines):
        if not lines[index].startswith(PROMPT):
            index += 1  # text before the first prompt is no command's output
            continue
        start = index
        command = [lines[index][len(PROMPT):]]
        index += 1
        while command[-1].endswith("\\") and index < len(lines):
            command.append(lines[index])
            index += 1
        for here in HERE_DOCUMENT.finditer("\n".join(command)):
            while index < len(lines):
                command.append(lines[index])
                index += 1
                if lines[index - 1].strip() == here.group(2):
                    break
        shown = []
        while index < len(lines) and not lines[index].startswith(PROMPT):
            shown.append(lines[index])
            index += 1
        text = "\n".join(command)
        background = BACKGROUND.match(text)
        found.append(Command(index=start, text=background.group(1).rstrip() if background else text,
                             shown=trimmed(shown), background=background is not None,
                             abridged=ABRIDGED.search(command[0]) is not None))
    return found


def trimmed(lines):
    """Lines without the blank ones at the end (the document's spacing
    between commands, or a final newline)."""
    lines = list(lines)
    while lines and not lines[-1].strip():
        lines.pop()
    return lines


def stretches(shown):
    """The runs of shown lines between lines that stand for lines left out."""
    runs = [[]]
    for line in shown:
        if line.strip() == LEFT_OUT:
            runs.append([])
        else:
            runs[-1].append(line)
    return [run for run in runs if run]


def contains_in_order(printed, runs):
    position = 0
    for run in runs:
        while position + len(run) <= len(printed) and printed[position:position + len(run)] != run:
            position += 1
        if position + len(run) > len(printed):
            return False
        position += len(run)
    return True


def difference(shown, printed, abridged):
    """None when `printed` is what the document shows, else a diff from the
    shown lines to the printed ones."""
    if (contains_in_order(printed, stretches(shown)) if abridged else printed == shown):
        return None
    return "\n".join(difflib.unified_diff(shown, printed, "documented", "printed", lineterm=""))

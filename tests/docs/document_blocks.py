"""The fenced code blocks of a Markdown document, each with what the HTML
comment just before it says about running it.

A directive is one comment right before the opening fence:
  <!-- not run: REASON -->     the block is not run; REASON says why
  <!-- setup: COMMANDS -->     shell commands run first, in the block's shell
  <!-- saved as: NAME -->      the block is a file NAME that later blocks use
"""

import dataclasses
import pathlib
import re

FENCE = re.compile(r"^```([\w-]*)[ \t]*\n(.*?)^```[ \t]*$", re.M | re.S)
DIRECTIVE = re.compile(r"<!--\s*(not run|setup|saved as):\s*((?:(?!-->).)*?)\s*-->\s*\Z", re.S)


@dataclasses.dataclass(frozen=True)
class Block:
    document: pathlib.Path
    line: int              # the line of the opening fence, counted from 1
    language: str          # the fence's info string: "python", "console", "" ...
    text: str
    directive: str | None  # "not run", "setup" or "saved as"
    argument: str = ""     # the directive's reason, commands or file name

    def line_of(self, index):
        """The document's line of the block's line `index` (from 0)."""
        return self.line + 1 + index


def blocks(document):
    """Every fenced block of `document`, in order."""
    text = pathlib.Path(document).read_text()
    found = []
    previous_end = 0
    for fence in FENCE.finditer(text):
        directive = DIRECTIVE.search(text, previous_end, fence.start())
        found.append(Block(document=pathlib.Path(document),
                           line=text.count("\n", 0, fence.start()) + 1,
                           language=fence.group(1),
                           text=fence.group(2),
                           directive=directive.group(1) if directive else None,
                           argument=directive.group(2) if directive else ""))
        previous_end = fence.end()
    return found

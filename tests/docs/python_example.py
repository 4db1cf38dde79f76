"""A documented Python example: what its comments show a print() call
printing, and a run of it that records what each print() call printed.

  python_example.py EXAMPLE RECORD
runs EXAMPLE as a program (its output as usual) and writes RECORD, a JSON
list of [line, text] for every print() call of the example's own lines.
"""

import builtins
import io
import json
import sys
import tokenize


def shown_prints(source):
    """{line: text}: for each line of `source` that calls print() and ends in
    a comment, the comment, with the comment-only lines right below it that
    continue it at its column."""
    comments = {}
    code_lines = set()
    for token in tokenize.generate_tokens(io.StringIO(source).readline):
        if token.type == tokenize.COMMENT:
            comments[token.start[0]] = (token.start[1], token.string.lstrip("#").strip())
        elif token.type not in (tokenize.NL, tokenize.NEWLINE, tokenize.INDENT, tokenize.DEDENT,
                                tokenize.ENDMARKER):
            code_lines.add(token.start[0])
    lines = source.splitlines()
    shown = {}
    for number, (column, text) in sorted(comments.items()):
        if number not in code_lines or "print(" not in lines[number - 1][:column]:
            continue
        following = number + 1
        while following in comments and following not in code_lines and comments[following][0] == column:
            text += " " + comments[following][1]
            following += 1
        shown[number] = text
    return shown


def run(example, record):
    source = open(example).read()
    printed = []
    real_print = builtins.print

    def recording_print(*values, **options):
        caller = sys._getframe(1)
        if caller.f_code.co_filename == example and options.get("file") is None:
            text = io.StringIO()
            real_print(*values, **dict(options, file=text))
            printed.append([caller.f_lineno, text.getvalue().rstrip("\n")])
        real_print(*values, **options)

    builtins.print = recording_print
    try:
        exec(compile(source, example, "exec"), {"__name__": "__main__"})
    finally:
        sys.stdout.flush()
        with open(record, "w") as out:
            json.dump(printed, out)


if __name__ == "__main__":
    run(sys.argv[1], sys.argv[2])

"""One marked section of docs/benchmarks.md, which several benchmark scripts
write: each replaces its own section and leaves the rest of the file alone."""

import os


def write_section(doc, begin, end, section):
    """Puts section (its text from the begin marker to the end marker, with
    no final newline) in place of the text from begin to end in the file
    doc, or at its end when the file has no such section (a new file starts
    with a title)."""
    text = open(doc).read() if os.path.exists(doc) else "# Benchmarks\n"
    if begin in text and end in text:
        text = text[:text.index(begin)] + section + text[text.index(end) + len(end):]
    else:
        text = text.rstrip("\n") + "\n\n" + section + "\n"
    with open(doc, "w") as f:
        f.write(text)

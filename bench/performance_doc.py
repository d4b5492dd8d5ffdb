"""docs/PERFORMANCE.md as the measuring scripts rewrite it: each owns one
"## " section and keeps the rest of the file as it is."""

import os


def write_section(path, heading, generated):
    """Replaces the generated part of the section under heading in path,
    keeping its "### Notes" and every other section; a missing section is
    added at the end."""
    text = open(path).read() if os.path.exists(path) else "# Performance\n\n"
    start = text.find("\n" + heading + "\n")
    start = 0 if text.startswith(heading + "\n") else (start + 1 if start >= 0 else -1)
    notes = ""
    if start < 0:
        before_text, after_text = text.rstrip("\n") + "\n\n", ""
    else:
        end = text.find("\n## ", start + len(heading))
        end = len(text) if end < 0 else end + 1
        section = text[start:end]
        before_text, after_text = text[:start], text[end:]
        at = section.find("\n### Notes\n")
        if at >= 0:
            notes = section[at + 1:].rstrip("\n") + "\n"
    body = generated.rstrip("\n") + "\n" + ("\n" + notes if notes else "")
    if after_text:
        body += "\n"
    with open(path, "w") as f:
        f.write(before_text + body + after_text)

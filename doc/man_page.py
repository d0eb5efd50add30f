#!/usr/bin/env python3
"""The tool's man page from its own help, and the check that it stays in step.

    man_page.py include TOOL OUT   writes help2man's include file: a COMMANDS section holding
                                   each command's own --help
    man_page.py check TOOL PAGE    fails unless PAGE describes every command that TOOL --help
                                   lists, for the version that TOOL --version prints
"""

import re
import subprocess
import sys


def run(args):
    proc = subprocess.run(args, capture_output=True, text=True, timeout=60)
    if proc.returncode != 0:
        sys.exit("%s exited with %d: %s" % (" ".join(args), proc.returncode, proc.stderr))
    return proc.stdout


def commands(tool):
    """The names under the Commands (or Subcommands) heading of TOOL --help."""
    names, inside = [], False
    for line in run([tool, "--help"]).splitlines():
        if re.match(r"^\s*(sub)?commands:\s*$", line, re.IGNORECASE):
            inside = True
        elif inside:
            m = re.match(r"^\s+([a-z][\w-]*)(\s{2,}|$)", line)
            if not m:
                break
            names.append(m.group(1))
    if not names:
        sys.exit("%s --help lists no commands" % tool)
    return names


def roff_verbatim(text):
    lines = []
    for line in text.rstrip("\n").splitlines():
        line = line.replace("\\", "\\e")
        if line.startswith((".", "'")):
            line = "\\&" + line
        lines.append(line)
    return "\n".join(lines)


def roff_name(name):
    return name.replace("-", "\\-")


def write_include(tool, out):
    parts = ["[COMMANDS]"]
    for name in commands(tool):
        parts += [".SS " + roff_name(name), ".nf", roff_verbatim(run([tool, name, "--help"])), ".fi"]
    with open(out, "w") as f:
        f.write("\n".join(parts) + "\n")


def check(tool, page):
    with open(page) as f:
        text = f.read()
    missing = [n for n in commands(tool) if ".SS " + roff_name(n) + "\n" not in text]
    version = run([tool, "--version"]).split()[-1]
    problems = []
    if missing:
        problems.append("commands missing from %s: %s" % (page, ", ".join(missing)))
    header = re.search(r'^\.TH .*$', text, re.MULTILINE)
    if not header or version not in header.group(0):
        problems.append("%s is not the page of version %s (header %r)" %
                        (page, version, header.group(0) if header else None))
    if problems:
        sys.exit("\n".join(problems))
    print("%s describes all %d commands of vncdrive %s" % (page, len(commands(tool)), version))


if __name__ == "__main__":
    if len(sys.argv) != 4 or sys.argv[1] not in ("include", "check"):
        sys.exit(__doc__)
    (write_include if sys.argv[1] == "include" else check)(sys.argv[2], sys.argv[3])

#!/usr/bin/env python3
# The Windows build's link step: `lld-link.py <g++ link command...>` runs the link that GCC would
# run, with lld in place of GNU ld. Debian's MinGW GCC is built to call its GNU ld whatever
# -fuse-ld says, and GNU ld took about three seconds for each test program that lld links in a
# fifth of one. GCC itself still decides the link (start files, runtime libraries, their order):
# it prints it (-###), and the same arguments go to ld.lld, whose MinGW mode takes GNU ld's.
import os
import shlex
import subprocess
import sys


def main(argv):
    if not argv:
        sys.exit("lld-link.py: no link command given")
    shown = subprocess.run(argv + ["-###"], capture_output=True, text=True)
    if shown.returncode != 0:
        sys.stderr.write(shown.stderr)
        return shown.returncode
    link = None
    for line in shown.stderr.splitlines():
        if not line.startswith(" "):
            continue
        words = shlex.split(line)
        if words and os.path.basename(words[0]) == "collect2":
            link = words[1:]
    if link is None:
        sys.stderr.write(shown.stderr)
        sys.exit("lld-link.py: GCC showed no link step for: " + shlex.join(argv))
    # The LTO plugin's arguments are GNU ld's alone; nothing here is built for LTO.
    args = []
    skip = False
    for word in link:
        if skip:
            skip = False
        elif word == "-plugin":
            skip = True
        elif not word.startswith("-plugin-opt="):
            args.append(word)
    os.execvp("ld.lld", ["ld.lld"] + args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))

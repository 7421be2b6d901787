#!/usr/bin/env python3
"""Runs a command in a pseudo-terminal of 80 columns and 24 lines, throws its
screen output away and ends with its exit status.

Nothing is ever typed into the terminal, so a full-screen client driven by keys
given on its own command line (mutt's push) reads those keys and no others.
script(1) is no substitute: once its own standard input ends (at once when that
is /dev/null) it types the end-of-file character into the terminal, and mutt,
reading it among the pushed keys, drops the rest of them now and then: the run
then depends on how fast the machine is.

    run_in_terminal.py PROGRAM [ARGUMENT...]
"""
import fcntl
import os
import pty
import struct
import sys
import termios

if len(sys.argv) < 2:
    sys.exit(__doc__)
pid, fd = pty.fork()
if pid == 0:
    fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    try:
        os.execvp(sys.argv[1], sys.argv[1:])
    finally:
        os._exit(127)
while True:
    try:
        if not os.read(fd, 65536):
            break
    except OSError:  # EIO: the last process holding the terminal closed it
        break
_, status = os.waitpid(pid, 0)
sys.exit(os.waitstatus_to_exitcode(status))

#!/usr/bin/env python3
"""Runs a command with its standard streams on a pseudo-terminal, passes on what it shows, and
ends with its exit status. Under Wine a program on a terminal has a console, which console events
(Ctrl+C) need.

Usage: on_terminal.py COMMAND...
"""

import os
import pty
import sys

status = pty.spawn(sys.argv[1:])
sys.exit(os.waitstatus_to_exitcode(status))

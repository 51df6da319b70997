#!/usr/bin/env python3
"""Runs a Windows program under Wine with its standard streams on a pseudo-terminal and a UTF-8
locale, so that the program sees a console and writes its text with WriteConsoleW, and Wine shows
that text in the terminal's character set. Checks what the terminal shows and the exit status.

Usage: console_on_terminal.py EXPECTED_TEXT EXPECTED_STATUS COMMAND...
EXPECTED_TEXT is the line the terminal must show (UTF-8, without its line end); COMMAND is the
emulator and the program.
"""

import os
import pty
import re
import select
import sys
import time

TIME_LIMIT_SECONDS = 60

# Wine's console draws with a few control sequences (hiding and showing the cursor); they and the
# carriage returns are not part of the text.
CONTROL_SEQUENCE = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def run_on_terminal(command, environment):
    pid, terminal = pty.fork()
    if pid == 0:
        os.execvpe(command[0], command, environment)
    shown = b""
    deadline = time.monotonic() + TIME_LIMIT_SECONDS
    while time.monotonic() < deadline:
        ready, _, _ = select.select([terminal], [], [], 0.5)
        if not ready:
            continue
        try:
            chunk = os.read(terminal, 4096)
        except OSError:  # the program and Wine have closed the terminal
            break
        if not chunk:
            break
        shown += chunk
    else:
        os.kill(pid, 9)
        sys.exit("the program did not end within %d seconds" % TIME_LIMIT_SECONDS)
    _, status = os.waitpid(pid, 0)
    os.close(terminal)
    return shown, os.waitstatus_to_exitcode(status)


def main():
    expected_text, expected_status, command = sys.argv[1], int(sys.argv[2]), sys.argv[3:]
    environment = {k: v for k, v in os.environ.items() if k not in ("LC_ALL", "LC_CTYPE")}
    environment["LANG"] = "C.UTF-8"
    shown, status = run_on_terminal(command, environment)
    text = CONTROL_SEQUENCE.sub(b"", shown).replace(b"\r", b"")
    expected = (expected_text + "\n").encode("utf-8")
    failures = []
    if text != expected:
        failures.append("the terminal shows %r, not %r" % (text, expected))
    if status != expected_status:
        failures.append("exit status %d, not %d" % (status, expected_status))
    if failures:
        sys.exit("\n".join(failures))


main()

#!/usr/bin/env python3
"""Runs a command at a terminal of its own and answers its dialogue as a
user would: types LINE once PROMPT shows, then a key once ECHO and
CLOSING_MESSAGE have shown. It fails, saying what came, unless each text
comes within its deadline (the prompt's: SECONDS, in which the command may
install and build first), the command still waits for the key when it is
typed (a second after the message), and it then ends with status 0 within
30 s. What the command writes is passed on to standard output as it comes.

usage: at_terminal.py SECONDS PROMPT LINE ECHO CLOSING_MESSAGE COMMAND...
"""
import fcntl
import os
import pty
import select
import signal
import struct
import sys
import termios
import time


def main():
    seconds = float(sys.argv[1])
    prompt, line, echo, closing_message = (text.encode() for text in sys.argv[2:6])
    command = sys.argv[6:]
    pid, terminal = pty.fork()
    if pid == 0:
        # Python ignores SIGPIPE and SIGXFSZ, and a script's background job
        # SIGINT and SIGQUIT; the command meets what a user's shell gives it.
        for number in signal.valid_signals() - {signal.SIGKILL, signal.SIGSTOP}:
            try:
                signal.signal(number, signal.SIG_DFL)
            except (OSError, ValueError):
                pass
        signal.pthread_sigmask(signal.SIG_SETMASK, [])
        os.execvp(command[0], command)
    # Ended, by SIGTERM or Ctrl+C, it ends the command, with no traceback:
    # the namespaces' unshare, killed, takes them with it.
    def end(number, _):
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.exit(128 + number)

    signal.signal(signal.SIGTERM, end)
    signal.signal(signal.SIGINT, end)
    fcntl.ioctl(terminal, termios.TIOCSWINSZ, struct.pack("HHHH", 24, 80, 0, 0))
    shown = bytearray()
    looked_from = 0
    status = None

    def fail(why):
        tail = shown[-400:].decode(errors="replace")
        print(f"\nFAIL: at the terminal: {why}; the last output: {tail!r}", file=sys.stderr)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        sys.exit(1)

    def read(until):
        """Reads what comes until the deadline, or until the end with None.
        Returns False at the end of output."""
        left = until - time.monotonic()
        if left <= 0:
            return True
        ready, _, _ = select.select([terminal], [], [], left)
        if not ready:
            return True
        try:
            data = os.read(terminal, 65536)
        except OSError:  # EIO: every process of the terminal has closed it
            data = b""
        shown.extend(data)
        sys.stdout.buffer.write(data)
        sys.stdout.flush()
        return bool(data)

    def wait_for(text, deadline_seconds, what):
        nonlocal looked_from
        until = time.monotonic() + deadline_seconds
        while True:
            found = shown.find(text, looked_from)
            if found >= 0:
                looked_from = found + len(text)
                return
            if time.monotonic() >= until:
                fail(f"{what} did not come within {deadline_seconds:g} s")
            if not read(until):
                fail(f"the command ended before {what} came")

    wait_for(prompt, seconds, f"the prompt {prompt!r}")
    os.write(terminal, line + b"\r")
    # The terminal maps the line's end to CR LF, as it does the message's
    # line end.
    wait_for(line + b"\r\n" + echo + b"\r\n" + closing_message, 30, f"the echo {echo!r} and the closing message")
    # A program that does not wait for the key ends at once.
    until = time.monotonic() + 1
    while time.monotonic() < until:
        if not read(until):
            fail("the command ended before a key was typed")
    os.write(terminal, b"k")
    until = time.monotonic() + 30
    while read(until) and time.monotonic() < until:
        pass
    while time.monotonic() < until:
        done, status = os.waitpid(pid, os.WNOHANG)
        if done == pid:
            break
        time.sleep(0.1)
    else:
        fail("the command did not end within 30 s of the key")
    code = os.waitstatus_to_exitcode(status)
    if code != 0:
        print(f"\nFAIL: at the terminal: the command ended with status {code}", file=sys.stderr)
        sys.exit(1)
    print(f"\nok: at the terminal, the prompt, the echo {echo.decode()!r}, the closing message, and the end after the key")


main()

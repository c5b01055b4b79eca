#!/usr/bin/env python3
"""The Windows console with the real DLL under Wine, typed into on a
terminal: a one-line banner with the version, a prompt, and each command
shown once (Wine's console echoes the typing; the console must not echo it
again).

    interactive_wine.py WINE_SESSION_SCRIPT CONSOLE.exe VERSION
"""
import fcntl
import os
import pty
import re
import select
import signal
import struct
import sys
import termios
import time

# Wine's console draws with cursor and erase sequences between characters,
# and moves the cursor forward instead of writing spaces.
FORWARD = re.compile(rb"\x1b\[(\d*)C")
ESCAPES = re.compile(rb"\x1b\[[0-9;?]*[A-Za-z]")


def plain(raw):
    raw = FORWARD.sub(lambda m: b" " * int(m.group(1) or b"1"), raw)
    return ESCAPES.sub(b"", raw).decode("utf-8", "replace")


def main():
    session, console, version = sys.argv[1:4]
    pid, fd = pty.fork()
    if pid == 0:
        # A wide terminal, so that no line wraps.
        fcntl.ioctl(0, termios.TIOCSWINSZ, struct.pack("HHHH", 50, 250, 0, 0))
        os.execvp("bash", ["bash", session, "run", console])
    shown = b""

    def wait_for(pattern, seconds=120):
        nonlocal shown
        deadline = time.time() + seconds
        while time.time() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.2)
            if ready:
                try:
                    shown += os.read(fd, 4096)
                except OSError:
                    break
                text = plain(shown)
                if re.search(pattern, text):
                    return text
        raise SystemExit("FAIL: no %r in %r" % (pattern, plain(shown)))

    try:
        text = wait_for(r"vezivadu> ")
        banner = "vezivadu-console %s (win32, real DLL): type help for the commands, quit to " \
                 "leave" % version
        if banner not in text:
            raise SystemExit("FAIL: no banner %r in %r" % (banner, text))
        # Type only once Wine's console has taken the terminal over (raw,
        # no echo of its own), as a person would after the prompt appears.
        deadline = time.time() + 60
        while termios.tcgetattr(fd)[3] & termios.ECHO and time.time() < deadline:
            time.sleep(0.1)
        os.write(fd, b"info\r")
        text = wait_for(r"= 0\s+vezivadu> ")
        after = text.split("vezivadu> ", 1)[1]
        if "> info" in after or after.count("info") != 1:
            raise SystemExit("FAIL: the command is not shown exactly once: %r" % after)
        if "GetVpiInfo() exited" not in after:
            raise SystemExit("FAIL: no trace of the call: %r" % after)
        os.write(fd, b"quit\r")
        deadline = time.time() + 60
        while time.time() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                code = os.waitstatus_to_exitcode(status)
                if code != 0:
                    raise SystemExit("FAIL: exit status %d after quit" % code)
                print("PASS interactive Windows console: banner, prompt, no double echo")
                return
            time.sleep(0.1)
        raise SystemExit("FAIL: the console did not end after quit")
    finally:
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == 0:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        except ChildProcessError:
            pass


if __name__ == "__main__":
    main()

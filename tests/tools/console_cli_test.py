#!/usr/bin/env python3
"""The native host console as a field engineer uses it: the real binary,
driven through its command line, scripts, standard input and a terminal,
against the simulated unit on a pseudo-terminal.

    console_cli_test.py CONSOLE SIM VERSION [unittest arguments...]
"""
import fcntl
import grp
import os
import pty
import random
import re
import select
import signal
import subprocess
import sys
import tempfile
import time
import unittest

CONSOLE = SIM = VERSION = None

# Every line the console prints is one of: an echoed command, a trace line
# of the module, a result, or a line of its own.
LINE_KINDS = re.compile(r"^(> .*|  \[\d+\] .*|= \d+( \(value \d+\))?|console: .*|  words .*|"
                        r"  short name .*|  banner .*)$")


class Unit:
    """A simulated unit on a pseudo-terminal, reached through a short link."""

    def __init__(self, *options):
        self.folder = tempfile.mkdtemp(prefix="vzc")
        for _ in range(100):
            link = "/tmp/vzt%03d" % random.randrange(1000)
            if not os.path.lexists(link):
                break
        self.link = link
        self.out = open(os.path.join(self.folder, "sim.out"), "w+")
        self.process = subprocess.Popen(
            [SIM, "--link", link, "--set", "01_101_03=42", "--set", "01_101_04=1",
             "--set", "02_104_07=200", *options],
            stdout=self.out, stderr=subprocess.STDOUT)
        deadline = time.time() + 10
        while time.time() < deadline:
            self.out.seek(0)
            found = re.search(r"serving on (\S+)", self.out.read())
            if found:
                self.device = found.group(1)
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the simulated unit did not start")

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
            self.process.wait(timeout=10)
        self.out.close()
        subprocess.run(["rm", "-rf", self.folder], check=False)


def run(*args, stdin=None, **extra):
    return subprocess.run([CONSOLE, *args], input=stdin, capture_output=True, text=True,
                          timeout=60, **extra)


def notes(text):
    return [line[len("console: "):] for line in text.splitlines() if line.startswith("console: ")]


class WithUnit(unittest.TestCase):
    unit_options = ()

    @classmethod
    def setUpClass(cls):
        cls.unit = Unit(*cls.unit_options)

    @classmethod
    def tearDownClass(cls):
        cls.unit.stop()


class CommandLine(WithUnit):
    def test_quiet_one_shot_prints_results_only(self):
        result = run("-p", self.unit.link, "-q", "read", "01_101_03", "READ", "02_104_07", "4",
                     "write", "01_101_04", "0x7", "read", "01_101_04")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "01_101_03 0 42\n02_104_07 0 200\n01_101_04 0\n01_101_04 0 7\n")

    def test_every_line_is_command_trace_result_or_console(self):
        result = run("-p", self.unit.link, "read", "01_101_03")
        self.assertEqual(result.returncode, 0)
        for line in result.stdout.splitlines():
            self.assertRegex(line, LINE_KINDS)
        self.assertIn("> read 01_101_03", result.stdout)
        self.assertIn("  [8] RUVAZI> Valeur lue : 2a, MemType : 1", result.stdout)
        self.assertIn("= 0 (value 42)", result.stdout)
        self.assertIn("the trace shows values in hex: 2a is 42", notes(result.stdout))

    def test_a_bad_argument_anywhere_is_refused_before_the_port_is_started(self):
        cases = [("poll count", ["read", "01_101_03", "poll", "01_101_03", "--count", "0"],
                  "'0': --count must be"),
                 ("write value", ["write", "01_101_03", "70000"], "'70000': VALUE must be"),
                 ("read memtype", ["read", "01_101_03", "x"], "'x': MEMTYPE must be"),
                 ("close argument", ["close", "now"], "usage: close")]
        for name, commands, message in cases:
            with self.subTest(name):
                result = run("-p", self.unit.link, *commands)
                self.assertEqual(result.returncode, 64, result.stdout)
                self.assertIn(message, result.stdout)
                self.assertNotIn("[8]", result.stdout)
                self.assertNotIn("starting", result.stdout)

    def test_the_hex_note_waits_for_a_value_that_reads_differently(self):
        result = run("-p", self.unit.link, "write", "01_101_04", "9", "read", "01_101_04",
                     "read", "01_101_03")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual([n for n in notes(result.stdout) if "in hex" in n],
                         ["the trace shows values in hex: 2a is 42"])

    def test_script_stdin_and_dash_run_the_same_commands(self):
        script = "# a comment\n\nread 01_101_03   # the gate set to 42\nRead 02_104_07 4\n"
        with tempfile.NamedTemporaryFile("w", suffix=".txt", delete=False) as file:
            file.write("start %s\n%s" % (self.unit.link, script))
        try:
            cases = {
                "script file": dict(args=["-f", file.name]),
                "script from stdin with -": dict(args=["-"], stdin="start %s\n%s" % (
                    self.unit.link, script)),
                "stdin that is not a terminal": dict(args=[], stdin="start %s\n%s" % (
                    self.unit.link, script)),
            }
            for name, case in cases.items():
                with self.subTest(name):
                    result = run("-q", *case["args"], stdin=case.get("stdin", ""))
                    self.assertEqual(result.returncode, 0, result.stderr)
                    self.assertEqual(result.stdout, "start 0\n01_101_03 0 42\n02_104_07 0 200\n")
        finally:
            os.unlink(file.name)

    def test_poll_with_a_count_reads_each_address_each_round(self):
        result = run("-p", self.unit.link, "-q", "poll", "01_101_03", "02_104_07", "--count", "2",
                     "--interval", "10")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, "01_101_03 0 42\n02_104_07 0 200\n" * 2)
        self.assertIn("poll done: 4 reads, 4 good, 0 failed, last 02_104_07 = 200",
                      notes(result.stderr))

    def test_poll_without_a_terminal_prints_plain_lines(self):
        result = run("-p", self.unit.link, "poll", "01_101_03", "--count", "2", "--interval", "0")
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout.count("01_101_03 = 0 (value 42)\n"), 2)
        self.assertNotIn("\r", result.stdout)

    def test_start_while_open_is_refused_and_restart_works(self):
        result = run("-p", self.unit.link, "start", "start", "restart", "read", "01_101_03")
        self.assertEqual(result.returncode, 1)
        self.assertRegex(result.stdout,
                         r"console: port open on handle \d+: close it first, or use restart\n")
        self.assertEqual(result.stdout.count("ColdStart() exited, 0"), 2)
        self.assertTrue(result.stdout.endswith("= 0 (value 42)\n" + result.stdout.split(
            "= 0 (value 42)\n")[-1]))

    def test_exit_status_names_the_worst_outcome(self):
        cases = [
            ("every operation answered 0", ["read", "01_101_03"], 0),
            ("refused: a write to a function-104 gate", ["write", "02_104_07", "1"], 1),
            ("refused: no port with --no-start", ["--no-start", "read", "01_101_03"], 1),
            ("failed: a function code with no operation", ["code", "4"], 2),
            ("failed wins over refused", ["write", "02_104_07", "1", "code", "4"], 2),
            ("after end every call answers 0", ["end", "read", "01_101_03", "code", "4"], 0),
            ("unknown command", ["frob"], 64),
            ("a command missing its argument", ["read"], 64),
            ("a value out of range", ["write", "01_101_04", "65536"], 64),
            ("unknown option", ["--frob"], 64),
            ("an option after the commands", ["read", "01_101_03", "-t", "5"], 64),
            ("bad option value", ["--baud", "fast"], 64),
            ("baud that does not fit the field", ["--baud", "115200"], 64),
            ("bad parity", ["--parity", "sometimes"], 64),
            ("script and commands together", ["-f", "/dev/null", "info"], 64),
        ]
        for name, args, status in cases:
            with self.subTest(name):
                result = run("-p", self.unit.link, "-q", *args)
                self.assertEqual(result.returncode, status, result.stdout + result.stderr)
                if status == 64:
                    self.assertTrue(result.stderr.strip(), "a usage error says what was wrong")

    def test_explanations_the_trace_cannot_give(self):
        result = run("-p", self.unit.link, "read", "02_104_07", "2", "close", "read", "01_101_03",
                     "end", "read", "01_101_03")
        said = notes(result.stdout)
        self.assertIn("MemType 2 does not store: the value read (c8 hex, 200) is not in the "
                      "gate's record; only MemType 1 and 4 store it", said)
        self.assertIn("no port open: use start", said)
        self.assertIn("the module has ended: every call answers 0 until it is loaded again", said)

    def test_a_script_goes_on_after_a_command_it_does_not_understand(self):
        result = run("-q", stdin="frob\nstart %s\nread 01_101_03\n" % self.unit.link)
        self.assertEqual(result.returncode, 64)
        self.assertIn("unknown command 'frob'", result.stderr)
        self.assertIn("01_101_03 0 42\n", result.stdout)

    def test_help_and_version(self):
        version = run("--version")
        self.assertEqual(version.returncode, 0)
        self.assertIn("vezivadu-console " + VERSION, version.stdout)
        usage = run("--help")
        self.assertEqual(usage.returncode, 0)
        for option in ["--port", "--baud", "--data-bits", "--parity", "--stop-bits", "--timeout",
                       "--line-control", "--gate-type", "--mem-type", "--quiet", "--no-start",
                       "--script", "Exit status", "10 ms"]:
            self.assertIn(option, usage.stdout)
        one = run("help", "poll")
        self.assertEqual(one.returncode, 0)
        self.assertEqual(one.stdout.splitlines()[1], "poll ADDRESS... [--interval MS] [--count N]")
        text = run("help").stdout
        for topic in ["poll ADDRESS...", "change PORT", "Gate types", "6 for function-101",
                      "MemType", "SS_FFF_EE", "10 ms", "Scripts", "[32]"]:
            self.assertIn(topic, text)


class OnTerminal:
    """Runs the console with a pseudo-terminal as its terminal."""

    def spawn(self, *args):
        pid, fd = pty.fork()
        if pid == 0:
            os.execv(CONSOLE, [CONSOLE, *args])
        self.addCleanup(os.close, fd)
        self.addCleanup(self.reap, pid)
        return pid, fd

    @staticmethod
    def reap(pid):
        """Ends a console that a failed test left running."""
        try:
            if os.waitpid(pid, os.WNOHANG)[0] == 0:
                os.kill(pid, signal.SIGKILL)
                os.waitpid(pid, 0)
        except ChildProcessError:
            pass

    def read_until(self, fd, pattern, seconds=20):
        text = b""
        deadline = time.time() + seconds
        while time.time() < deadline:
            ready, _, _ = select.select([fd], [], [], 0.1)
            if ready:
                try:
                    text += os.read(fd, 4096)
                except OSError:
                    break
                if re.search(pattern, text):
                    return text.decode("utf-8", "replace")
        self.fail("no %r in %r" % (pattern, text))

    def exit_status(self, pid, seconds=20):
        deadline = time.time() + seconds
        while time.time() < deadline:
            done, status = os.waitpid(pid, os.WNOHANG)
            if done:
                return os.waitstatus_to_exitcode(status)
            time.sleep(0.05)
        os.kill(pid, signal.SIGKILL)
        os.waitpid(pid, 0)
        self.fail("the console did not end")


class SilentUnit(OnTerminal, WithUnit):
    unit_options = ("--silent-every", "1")

    def test_a_silent_unit_fails_the_read_and_says_nothing_arrived(self):
        result = run("-p", self.unit.link, "-t", "5", "read", "01_101_03")
        self.assertEqual(result.returncode, 2)
        attempts = result.stdout.count("Recep. : ")
        self.assertGreater(attempts, 1)
        self.assertIn("nothing arrived from the unit on %d attempts: a \"Recep.\" line then shows "
                      "bytes of the request left in the reply area, not of the unit" % attempts,
                      notes(result.stdout))

    def test_a_second_ctrl_c_stops_a_long_call_at_once_and_removes_the_alias(self):
        folder = tempfile.mkdtemp(prefix="vezivadu-console-test-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder], check=False)
        link = os.path.join(folder, "a-long-device-name")
        os.symlink(self.unit.device, link)
        # Four attempts of 60 s each: far longer than the test waits.
        pid, fd = self.spawn("-p", link, "-t", "6000", "read", "01_101_03")
        text = self.read_until(fd, rb"Emission ff 06")
        alias = re.search(r"the module gets (\S+), a link", text).group(1)
        self.assertTrue(os.path.islink(alias))
        os.kill(pid, signal.SIGINT)
        self.read_until(fd, rb"stopping after the call in progress")
        os.kill(pid, signal.SIGINT)
        self.read_until(fd, rb"stopped at once")
        self.assertEqual(self.exit_status(pid, seconds=5), 130)
        self.assertFalse(os.path.lexists(alias))
        self.assertFalse(os.path.lexists(os.path.dirname(alias)))


class FailedOpen(WithUnit):
    def diagnosis(self, *args, **extra):
        result = run("-q", *args, "read", "01_101_03", **extra)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertEqual(result.stdout, "start 1\n01_101_03 1 0\n")
        return "\n".join(notes(result.stderr))

    def test_no_such_file(self):
        self.assertIn("/vzmissing9: no such file", self.diagnosis("-p", "/vzmissing9"))

    def test_not_a_terminal(self):
        with tempfile.TemporaryDirectory() as folder:
            plain = os.path.join(folder, "f")
            open(plain, "w").close()
            for kind, path in [("device", "/dev/null"), ("folder", folder), ("file", plain)]:
                with self.subTest(kind):
                    self.assertIn(path + " is not a serial device or terminal",
                                  self.diagnosis("-p", path))

    def test_unsupported_speed(self):
        self.assertIn("12345 bit/s is not a speed this platform supports",
                      self.diagnosis("-p", self.unit.link, "-b", "12345"))

    def test_busy_names_the_process_that_holds_it(self):
        fd = os.open(self.unit.device, os.O_RDWR | os.O_NOCTTY)
        try:
            fcntl.flock(fd, fcntl.LOCK_EX)
            said = self.diagnosis("-p", self.unit.link)
        finally:
            os.close(fd)
        self.assertIn("%s is held by another process" % self.unit.link, said)
        self.assertRegex(said, r"process %d \(python3?[^)]*\) holds it locked" % os.getpid())

    def test_permission_denied_names_the_group(self):
        device = os.stat(self.unit.device)
        group = grp.getgrgid(device.st_gid).gr_name
        if os.geteuid() == 0:
            # Root opens everything: run the console as an unprivileged user.
            if not os.access(CONSOLE, os.X_OK) or any(
                    os.stat(p).st_mode & 0o001 == 0 for p in parents(CONSOLE)):
                self.skipTest("the console is not reachable for an unprivileged user here")
            if device.st_mode & 0o006:
                self.skipTest("the pseudo-terminal is open to everyone here")

            def drop():
                os.setgroups([])
                os.setgid(65534)
                os.setuid(65534)

            said = self.diagnosis("-p", self.unit.link, preexec_fn=drop)
        else:
            os.chmod(self.unit.device, 0)
            try:
                said = self.diagnosis("-p", self.unit.link)
            finally:
                os.chmod(self.unit.device, device.st_mode & 0o7777)
        self.assertIn("%s: permission denied. It belongs to group %s" % (self.unit.link, group),
                      said)


def parents(path):
    path = os.path.dirname(os.path.abspath(path))
    while path != "/":
        yield path
        path = os.path.dirname(path)


class LongName(WithUnit):
    def long_link(self):
        folder = tempfile.mkdtemp(prefix="vezivadu-console-test-")
        self.addCleanup(subprocess.run, ["rm", "-rf", folder], check=False)
        link = os.path.join(folder, "ttyUSB-by-id-serial")
        os.symlink(self.unit.device, link)
        return link

    def alias_of(self, text):
        found = re.search(r"the module gets (\S+), a link to it", text)
        self.assertIsNotNone(found, text)
        return found.group(1)

    def test_alias_is_made_used_and_removed(self):
        link = self.long_link()
        result = run("-p", link, "read", "01_101_03")
        self.assertEqual(result.returncode, 0, result.stdout)
        alias = self.alias_of(result.stdout)
        self.assertLessEqual(len(alias), 11)
        self.assertIn("ColdStart() port %s opened" % alias, result.stdout)
        self.assertIn("= 0 (value 42)", result.stdout)
        self.assertFalse(os.path.lexists(alias), "the alias is removed on exit")
        self.assertFalse(os.path.lexists(os.path.dirname(alias)), "and its folder")
        self.assertTrue(os.path.islink(link), "the engineer's own link is left alone")

    def test_alias_is_removed_after_a_termination_signal(self):
        link = self.long_link()
        process = subprocess.Popen([CONSOLE, "-p", link, "poll", "01_101_03", "--interval", "50"],
                                   stdout=subprocess.PIPE, text=True)
        self.addCleanup(process.stdout.close)
        alias = None
        for line in process.stdout:
            if alias is None and "the module gets" in line:
                alias = self.alias_of(line)
            if "(value 42)" in line:
                break
        self.assertTrue(alias and os.path.islink(alias), "the alias exists while in use")
        process.send_signal(signal.SIGTERM)
        rest = process.stdout.read()
        self.assertEqual(process.wait(timeout=20), 130)
        self.assertIn("poll stopped", rest)
        self.assertFalse(os.path.lexists(alias))
        self.assertFalse(os.path.lexists(os.path.dirname(alias)))


class Terminal(OnTerminal, WithUnit):
    """The console on a terminal: interactive prompt, live poll status."""

    def test_interactive_banner_prompt_history_and_ctrl_c(self):
        pid, fd = self.spawn()
        banner = self.read_until(fd, rb"vezivadu> ")
        self.assertEqual(banner.splitlines()[0],
                         "vezivadu-console %s (native): type help for the commands, quit to "
                         "leave" % VERSION)
        os.write(fd, b"INFO\r")
        first = self.read_until(fd, rb"= 0\r\nvezivadu> ")
        self.assertNotIn("> INFO", first, "typed commands are not echoed again")
        os.write(fd, b"\x1b[A\r")  # the line before, from the history
        self.assertIn("GetVpiInfo() exited", self.read_until(fd, rb"= 0\r\nvezivadu> "))
        os.write(fd, b"\x03")
        self.assertEqual(self.exit_status(pid), 130)

    def test_poll_shows_a_status_line_and_ctrl_c_prints_the_totals(self):
        pid, fd = self.spawn("-p", self.unit.link, "poll", "01_101_03", "--interval", "20")
        status_line = self.read_until(fd, rb"poll: 3 reads, 3 good, 0 failed, last 01_101_03 = 42")
        self.assertIn("\r\x1b[Kpoll: 1 reads", status_line)
        self.assertNotIn("Valeur lue", status_line.split("= 0")[-1], "no trace under the status")
        os.kill(pid, signal.SIGINT)
        totals = self.read_until(fd, rb"CloseCom\(\) exited 0")
        self.assertRegex(totals, r"console: poll stopped: \d+ reads, \d+ good, 0 failed")
        self.assertEqual(self.exit_status(pid), 0)


    def test_failed_reads_under_the_status_line_show_their_reason_there_only(self):
        pid, fd = self.spawn("-p", self.unit.link, "-t", "1", "poll", "05_101_01", "--interval",
                             "0")
        shown = self.read_until(fd, rb"poll: 3 reads, 0 good, 3 failed, last none, "
                                    rb"last failure 05_101_01: nothing arrived")
        self.assertNotIn("console: nothing arrived", shown)
        os.kill(pid, signal.SIGINT)
        totals = self.read_until(fd, rb"CloseCom\(\) exited 0")
        self.assertRegex(totals, r"console: poll stopped: \d+ reads, 0 good, \d+ failed")
        self.assertEqual(self.exit_status(pid), 2)

if __name__ == "__main__":
    CONSOLE, SIM, VERSION = sys.argv[1:4]
    unittest.main(argv=[sys.argv[0], *sys.argv[4:]], verbosity=2)

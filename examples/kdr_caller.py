#!/usr/bin/env python3
"""How a Python program calls the KDR board drivers.

A caller starts kdrio (or kdriof) once per board operation, with the function
name and up to two numbers, and reads back one line.  This script shows what
a test bench needs, with nothing but the standard library:

  - run_driver(): start the program, wait for its end, and classify it: a
    line, no line, a failure with exit status 1 and its two-line report, or
    death by a signal (subprocess gives -N as the status);
  - the kdriof result-file protocol: the program path handed to kdriof
    chooses the directory of fdll32.txt, which is read after the run has
    ended, and only after a normal end;
  - numbers always cross the command line and the result line with a full
    stop, whatever the caller's locale: the driver gets LC_NUMERIC=C;
  - the in-band answers to a number out of range (-777, -777.00000, the empty
    line, and -7.49576 from ead), which are not failures.

Usage:
  kdr_caller.py [KDRIO [KDRIOF]]   a short tour of the board; the programs
                                   default to kdrio and kdriof through PATH
The exit status is 1 when a program could not be run at all.
"""
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile

INTEGER, REAL, TEXT = "integer", "real", "text"

# The result kind of every function; each std twin has its function's kind.
KINDS = {
    "ea": INTEGER, "nea": TEXT, "ead": REAL, "nead": TEXT,
    "sa": INTEGER, "nsa": TEXT, "rsa": INTEGER, "sad": REAL, "nsad": TEXT, "rsad": REAL,
    "eb": INTEGER, "neb": TEXT, "sb": INTEGER, "nsb": TEXT, "rsb": INTEGER,
    "titre": TEXT, "detail": TEXT,
}

# The report on standard error: "Exception CLASS dans le module PROGRAM dans
# ADDRESS." then the message.  Its bytes are in the character set of the
# driver's locale; surrogateescape keeps them as they came.
REPORT = re.compile(r"Exception (\S+) dans le module ")


def decode(data):
    return data.decode("utf-8", "surrogateescape")


def driver_environment():
    """The caller's environment with LC_NUMERIC=C, so that the driver reads the
    numbers this script writes with a full stop.  LC_ALL would override that:
    its value moves to LC_CTYPE, which keeps the report's character set."""
    env = dict(os.environ)
    every = env.pop("LC_ALL", "")
    if every:
        env["LC_CTYPE"] = every
    env["LC_NUMERIC"] = "C"
    return env


class Run:
    """The end of one driver run."""

    def __init__(self, outcome, line="", code=0, failure_class="", message="", reason=""):
        self.outcome = outcome  # "line", "no line", "failed", "killed", "not run"
        self.line = line        # the result line without its line feed
        self.code = code        # exit status, or the signal number when killed
        self.failure_class = failure_class
        self.message = message
        self.reason = reason    # why the program could not be run


def parse_report(stderr):
    lines = decode(stderr).split("\n")
    found = REPORT.match(lines[0])
    return (found.group(1) if found else ""), (lines[1] if len(lines) > 1 else "")


def one_line(data):
    """What a normal end answered: its line, no line at all, or a line cut short
    (no line feed), which is no answer."""
    if data == b"":
        return Run("no line")
    if not data.endswith(b"\n"):
        return Run("not run", reason="the answer has no line feed")
    return Run("line", line=decode(data[:-1]))


def run_driver(program, argv, result_dir=None):
    """Runs one command and waits for its end: a result is complete only then.
    program is the file to execute (looked up through PATH without a slash);
    argv[0] is the program path the driver sees.  For kdriof, result_dir is the
    directory of argv[0], where it writes fdll32.txt."""
    executable = program if "/" in program else shutil.which(program)
    if executable is None:
        return Run("not run", code=127, reason=program + ": not found through PATH")
    try:
        done = subprocess.run(argv, executable=executable, env=driver_environment(),
                              stdin=subprocess.DEVNULL, capture_output=True)
    except OSError as error:
        return Run("not run", code=127, reason="%s: %s" % (program, error.strerror))
    if done.returncode < 0:
        failure_class, message = parse_report(done.stderr)
        return Run("killed", code=-done.returncode, failure_class=failure_class, message=message)
    if done.returncode == 1 and done.stderr:
        failure_class, message = parse_report(done.stderr)
        return Run("failed", code=1, failure_class=failure_class, message=message)
    if done.returncode != 0:
        return Run("not run", code=done.returncode)
    if result_dir is None:
        return one_line(done.stdout)
    # After a failure the file is no result (it may be empty or still hold an
    # earlier run's line); here the run ended normally.
    try:
        with open(os.path.join(result_dir, "fdll32.txt"), "rb") as result:
            return one_line(result.read())
    except OSError as error:
        return Run("not run", reason="fdll32.txt: " + error.strerror)


def kdrio(program, function, *numbers):
    return run_driver(program, [program, function, *numbers])


def kdriof(program, result_dir, function, *numbers):
    """The program path handed to kdriof is result_dir/kdriof, whatever the
    executable's own location; one directory per caller keeps two callers from
    truncating each other's file."""
    return run_driver(program, [os.path.join(result_dir, "kdriof"), function, *numbers],
                      result_dir)


SIGNAL_NAMES = {signal.SIGFPE: "SIGFPE", signal.SIGINT: "SIGINT", signal.SIGQUIT: "SIGQUIT"}


def describe(function, run):
    """What a run answered, telling an in-band answer from a failure."""
    if run.outcome == "not run":
        if run.reason:
            return "the program could not be run: " + run.reason
        return "the program could not be run (status %d)" % run.code
    if run.outcome == "failed":
        return "failed, exit status 1: %s: %s" % (run.failure_class, run.message)
    if run.outcome == "killed":
        return "killed by signal %d (%s): %s: %s" % (
            run.code, SIGNAL_NAMES.get(run.code, "other"), run.failure_class, run.message)
    if run.outcome == "no line":
        return "no line: %s is not a function name" % function
    kind = KINDS.get(function[3:] if function.startswith("std") else function)
    line = run.line
    if kind == INTEGER:
        if not re.fullmatch(r"-?[0-9]+", line):
            return 'malformed integer "%s"' % line
        # sb answers its action, so an action of -777 would come back as -777;
        # nothing here passes one.
        return "out of range (-777)" if int(line) == -777 else "integer %d" % int(line)
    if kind == REAL:
        text = line.lstrip(" ")  # a real is right-aligned in 10 bytes
        try:
            value = float(text)  # always a full stop, whatever the locale
        except ValueError:
            return 'malformed real "%s"' % line
        # ead scales -777 like a reading: -7.49576
        if value == -777.0 or (function.endswith("ead") and value < 0):
            return "out of range (%s)" % text
        return "real " + text
    if kind == TEXT:
        return "out of range (empty line)" if line == "" else 'text "%s"' % line
    return 'unexpected line "%s"' % line


def main():
    sys.stdout.reconfigure(errors="surrogateescape")
    programs = sys.argv[1:]
    if len(programs) > 2:
        print("usage: kdr_caller.py [KDRIO [KDRIOF]]", file=sys.stderr)
        return 2
    kdrio_program = programs[0] if programs else "kdrio"
    kdriof_program = programs[1] if len(programs) > 1 else "kdriof"
    not_run = 0

    def show(label, function, run):
        nonlocal not_run
        not_run += run.outcome == "not run"
        print("%s -> %s" % (label, describe(function, run)), flush=True)

    for command in (["titre"], ["ea", "0"], ["ead", "0"], ["nea", "0"], ["nead", "3"],
                    ["eb", "0"], ["eb", "1"], ["sb", "3", "1"], ["sb", "3", "2"],
                    ["stdsa", "0", "255"], ["ea", "9"], ["ead", "9"], ["nea", "9"],
                    ["rsad"], ["EA", "0"], ["ea", "x"], ["rsa", "1e19"]):
        show("kdrio " + " ".join(command), command[0], kdrio(kdrio_program, *command))

    # A voltage computed by the caller, written with a full stop.
    volts = "%.10g" % 4.5
    show("kdrio sad 0 " + volts, "sad", kdrio(kdrio_program, "sad", "0", volts))

    with tempfile.TemporaryDirectory(prefix="kdr_caller.") as result_dir:
        for function, number in (("ead", "0"), ("nea", "9"), ("neb", "15"),
                                 # After this failure fdll32.txt still holds
                                 # "NEB15": it is not taken for this run's answer.
                                 ("neb", "x")):
            show("kdriof %s %s" % (function, number), function,
                 kdriof(kdriof_program, result_dir, function, number))
    return 1 if not_run else 0


if __name__ == "__main__":
    sys.exit(main())

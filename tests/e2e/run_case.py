#!/usr/bin/env python3
"""Runs one end-to-end case folder against the built zorbek binary.

Usage: run_case.py BINARY CASE_DIR VERSION
VERSION is the project version the build stamps into the binary.

case.json keys:
  exit             expected exit code (required)
  args             list of arguments after the program name; "{project}" and
                   "{tmp}" are replaced by the case's working paths
  env              extra environment variables (same substitutions)
  stdout, stderr   exact expected texts
  stdout_contains, stderr_contains   lists of texts that must appear
  stdout_lacks, stderr_lacks         lists of texts that must not appear
  stderr_json_lines  true: every non-empty stderr line parses as a JSON object
  requires         list of tools that must be on PATH, else the case is skipped
  setup            list of shell command lines run in the project folder before
                   the binary (same substitutions, and "{zorbek}" for the binary
                   itself, so a case can make a plan first, and "{case}" for
                   the case folder, so it can copy files kept beside
                   case.json); a failing one fails the case, one that exits
                   with 77 skips it (what it makes cannot be made here, say a
                   device node without the privilege).
                   For what a fixture folder cannot hold: a FIFO, a Git history,
                   a generated file
  after            list of shell command lines run like "setup" once every
                   invocation has ended; a failing one fails the case. For
                   what only the file system shows: a file the run wrote, an
                   entry it must have left as it was
  stdout_manifest  true: stdout is one line holding a JSON object of kind "plan"
  stdout_target    "closed": the binary starts with its standard output closed;
                   "full": its standard output is /dev/full, so writes fail
                   with "No space left on device";
                   "blocked": its standard output is a pipe that is full
                   before it starts and that nobody reads, so its first write
                   blocks for good (a case gives a short --total-timeout)
  tree_may_change  true: the binary may change the project folder (a case that
                   writes an output file there). Otherwise every file's bytes,
                   mode and kind must be the same after the run as before it
  stdout_json      an object of dotted paths ("summary.killed") to the values
                   that the JSON document on stdout must hold there
  by_containment   the same, keyed by how the run holds its test processes as
                   its report names it at "run.resource_control.containment"
                   ("pid_namespace"; absent without it), applied after
                   by_resource_mode: what a test can reach differs between them
  by_resource_mode an object from a resource mode ("hard", "best_effort") to
                   an object of "exit" and/or "stdout_json" that replace (exit)
                   or extend (stdout_json) the expectations when the run's
                   report names that mode at "run.resource_control.mode": a
                   limit only a hard backend enforces is checked there, and
                   what the best-effort backend really does is checked too
  project_from     a fixture folder (relative to the case folder) copied as
                   the project when several cases share one
  signals          list of {"signal": "INT"|"TERM"|"HUP"|"KILL"|"STOP"|"CONT",
                   "after_file": PATH, "after_seconds": N} sent to the binary
                   in order; each waits (with a generous deadline) until PATH
                   exists, then N seconds more, or sends at once without them.
                   With "optional": true a step is dropped when the binary has
                   already ended (a second Ctrl+C that came too late to count).
                   The environment names {signal_dir} (E2E_SIGNAL_DIR), an
                   empty folder the test command may write marker files into
  rerun            {"exit": N, "args": [...], "stdout_json": {...},
                   "same_verdicts": true}: a second run after the first has
                   ended, with the first's arguments unless "args" is given;
                   "same_verdicts" asks both reports to give every mutant
                   (by candidate id) the same status
  run_roots_may_remain  true: the first run may end without its cleanup (a
                   second Ctrl+C ends the process at once), so the run roots it
                   leaves are allowed, as after SIGKILL
  then             list of further invocations after the first (and after
                   "rerun"), in order, each {"args": [...], "exit": N} and any
                   of "stdout", "stderr", "stdout_json" and the *_contains and
                   *_lacks lists, checked as for the first; so one case can
                   read the same setup's outputs in several forms
  reader           how standard output is read, as a pipe of the smallest
                   capacity (so that a report of a few KB fills it):
                   {"pause": S} drains it until the first signal is sent
                   (reads nothing from the start without "signals"), then
                   reads nothing for S seconds, then drains again;
                   {"trickle": [B, S]} reads B bytes every S seconds from
                   the start
  stderr_unread    true: standard error is a pipe that is full before the
                   binary starts and that nobody reads
  run_seconds      N: each invocation of the binary must end within N seconds
                   (instead of the generous bound), for a case whose fault is
                   a hang; one that does not is killed, with every process
                   that carries this case's E2E_MARKER (a child it waits on),
                   and the case fails
  no_test_process  true: after the binary has ended, no process may be left
                   whose environment holds this case's E2E_MARKER (every test
                   process inherits it); waits a generous deadline for the
                   kernel to reap them, then kills and reports any survivor
  unprivileged     true: the binary runs as an ordinary user. Under root it is
                   started through setpriv as uid and gid 65534 with no
                   supplementary groups, and the case's temporary folder
                   (project, TMPDIR) is handed to that user first; without
                   setpriv, or when that user cannot run the binary, the case
                   is skipped
  delegated_cgroup true: with "unprivileged" under root, the binary starts in
                   a cgroup of its own in each cgroup v1 hierarchy of the
                   hard backend (freezer, memory, pids), handed to that user
                   the way a service manager delegates a subtree, so the
                   user's run may make its groups there; the groups are
                   emptied and removed after the case. Skipped where no
                   such hierarchies are mounted
  reap_within_seconds  N: that deadline instead of the generous one (after
                   the first run too when there is a "rerun"), and the
                   run's cgroups must be gone within it too (a run killed by
                   its own test leaves its sentinel to remove them)
Whatever the case, no run root may be left in the managed workspace root under
TMPDIR after the binary has ended, except the roots a run killed with SIGKILL
(or allowed by "run_roots_may_remain") left: their heartbeat keeps them from
the next run's janitor for a day. No cgroup of a run of this case may be left
either, not even of a killed run once a later run has started (a run removes
the groups of dead owners).
Expected texts may name "{version}" (VERSION) and the working paths above.
A binary built with AddressSanitizer prints one notice of its own on standard
error the first time it switches stacks (the parser runs on a stack of its
own); in such a build that one line is taken out of standard error before it
is checked, here and in the other drivers that read it.
A project/ folder beside case.json is copied to a fresh temporary directory and
becomes the working directory. Exit code 77 means skipped. A case.json with an
unknown key or without "exit" is an error, not a pass.
"""
import contextlib
import fcntl
import functools
import hashlib
import json
import mmap
import os
import re
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import uuid

SKIP = 77
KEYS = {
    "exit", "args", "env", "stdout", "stderr", "stdout_contains", "stderr_contains",
    "stdout_lacks", "stderr_lacks", "stderr_json_lines", "requires", "stdout_target", "setup", "stdout_manifest",
    "tree_may_change", "stdout_json", "by_resource_mode", "signals", "rerun", "no_test_process", "project_from",
    "run_roots_may_remain", "then", "unprivileged", "reap_within_seconds", "after", "by_containment",
    "delegated_cgroup", "run_seconds", "reader", "stderr_unread",
}
TEXT_KEYS = {"stdout", "stderr", "stdout_contains", "stderr_contains", "stdout_lacks", "stderr_lacks"}
THEN_KEYS = {"args", "exit", "stdout_json"} | TEXT_KEYS
MODE_KEYS = {"exit", "stdout_json"}
BY_KEYS = ("by_resource_mode", "by_containment")
SIGNALS = {"INT": signal.SIGINT, "TERM": signal.SIGTERM, "HUP": signal.SIGHUP, "KILL": signal.SIGKILL,
           "STOP": signal.SIGSTOP, "CONT": signal.SIGCONT}
# Generous: the CI machine is slow and loaded; these only bound a broken run.
MARKER_WAIT_SECONDS = 120
RUN_SECONDS = 240
REAP_WAIT_SECONDS = 30
UNPRIVILEGED_ID = 65534
CGROUP_PREFIX = "zorbek-run-"
DELEGATION_PREFIX = "zorbek-e2e-delegation-"
DELEGATION_CONTROLLERS = ("freezer", "memory", "pids")
MANAGED_ROOT = "zorbek-workspaces-v1"
RUN_ROOT_PREFIXES = ("run-", ".staging-", ".deleting-")
STDOUT_TARGETS = {"blocked", "closed", "full"}
F_SETPIPE_SZ = getattr(fcntl, "F_SETPIPE_SZ", 1031)
# What AddressSanitizer prints, once per process and whatever its options say,
# at the first swapcontext.
SANITIZER_CONTEXT_NOTICE = re.compile(
    r"^==\d+==WARNING: ASan doesn't fully support makecontext/swapcontext functions and may produce false "
    r"positives in some cases!\n", re.MULTILINE)


def substitute(text, names):
    for key, value in names.items():
        text = text.replace("{" + key + "}", value)
    return text


def shell_line(line, names, project, env):
    """Runs one "setup" or "after" line with bash in the project folder."""
    return subprocess.run(["bash", "-c", substitute(line, names)], cwd=project, env=env,
                          stdin=subprocess.DEVNULL, capture_output=True, timeout=120)


@functools.lru_cache(maxsize=None)
def is_sanitizer_build(binary):
    """Whether the binary carries the AddressSanitizer runtime (it names the
    runtime's entry among its symbols)."""
    try:
        with open(binary, "rb") as f, mmap.mmap(f.fileno(), 0, access=mmap.ACCESS_READ) as image:
            return image.find(b"__asan_init") >= 0
    except (OSError, ValueError):
        return False


def without_sanitizer_notice(binary, text):
    """Standard error of one run of the binary without the sanitizer's
    stack-switch notice: at most one such line, and only from a sanitizer
    build; any other sanitizer output stays."""
    if not is_sanitizer_build(binary):
        return text
    return SANITIZER_CONTEXT_NOTICE.sub("", text, count=1)


def case_errors(case, case_dir):
    errors = [f"unknown key {key!r}" for key in sorted(set(case) - KEYS)]
    if not isinstance(case.get("exit"), int):
        errors.append('"exit" must give the expected exit code')
    if case.get("stdout_target", "closed") not in STDOUT_TARGETS:
        errors.append(f'"stdout_target" must be one of {sorted(STDOUT_TARGETS)}')
    for key in BY_KEYS:
        for mode, expected in case.get(key, {}).items():
            if not isinstance(expected, dict) or set(expected) - MODE_KEYS:
                errors.append(f'"{key}" {mode!r} may only hold {sorted(MODE_KEYS)}')
    for step in case.get("signals", []):
        if (not isinstance(step, dict) or step.get("signal") not in SIGNALS
                or set(step) - {"signal", "after_file", "after_seconds", "optional"}):
            errors.append(f'a "signals" step needs "signal" (one of {sorted(SIGNALS)}) and at most '
                          '"after_file", "after_seconds" and "optional"')
    reader = case.get("reader")
    if reader is not None and not (
            isinstance(reader, dict) and len(reader) == 1
            and (isinstance(reader.get("pause"), (int, float))
                 or (isinstance(reader.get("trickle"), list) and len(reader["trickle"]) == 2))):
        errors.append('"reader" must be {"pause": S} or {"trickle": [B, S]}')
    if ("reader" in case or "stderr_unread" in case) and case.get("stdout_target"):
        errors.append('"reader" and "stderr_unread" cannot be combined with "stdout_target"')
    if "signals" in case and case.get("stdout_target"):
        errors.append('"signals" cannot be combined with "stdout_target"')
    rerun = case.get("rerun")
    if rerun is not None and (not isinstance(rerun, dict) or not isinstance(rerun.get("exit"), int)
                              or set(rerun) - (MODE_KEYS | {"args", "same_verdicts"})):
        errors.append('"rerun" must give "exit" and may give "args", "stdout_json" and "same_verdicts"')
    for step in case.get("then", []):
        if (not isinstance(step, dict) or not isinstance(step.get("exit"), int)
                or not isinstance(step.get("args"), list) or set(step) - THEN_KEYS):
            errors.append(f'a "then" step needs "args" and "exit" and may only hold {sorted(THEN_KEYS)}')
    if "project_from" in case and "project" in os.listdir(case_dir):
        errors.append('"project_from" and a project/ folder exclude each other')
    return errors


def tree_state(root):
    """Every entry below root: kind, permission bits and content (a file's
    SHA-256, a link's target). FIFOs and other special files are never opened."""
    state = {}
    for top, dirs, files in os.walk(root, followlinks=False):
        for name in dirs + files:
            path = os.path.join(top, name)
            info = os.lstat(path)
            rel = os.path.relpath(path, root)
            if stat.S_ISLNK(info.st_mode):
                state[rel] = ("link", os.readlink(path))
            elif stat.S_ISDIR(info.st_mode):
                state[rel] = ("dir", stat.S_IMODE(info.st_mode))
            elif stat.S_ISREG(info.st_mode):
                digest = hashlib.sha256()
                with open(path, "rb") as f:
                    for block in iter(lambda: f.read(1 << 16), b""):
                        digest.update(block)
                state[rel] = ("file", stat.S_IMODE(info.st_mode), digest.hexdigest())
            else:
                state[rel] = ("special", stat.S_IFMT(info.st_mode), stat.S_IMODE(info.st_mode))
    return state


def tree_differences(before, after):
    changes = []
    for rel in sorted(set(before) | set(after)):
        if rel not in after:
            changes.append(f"project entry removed: {rel}")
        elif rel not in before:
            changes.append(f"project entry added: {rel}")
        elif before[rel] != after[rel]:
            changes.append(f"project entry changed: {rel}: {before[rel]} -> {after[rel]}")
    return changes


def leftover_run_roots(tmp):
    managed = os.path.join(tmp, MANAGED_ROOT)
    if not os.path.isdir(managed):
        return []
    return sorted(name for name in os.listdir(managed) if name.startswith(RUN_ROOT_PREFIXES))


def json_path_differences(document, expected):
    differences = []
    for dotted, value in expected.items():
        node = document
        for key in dotted.split("."):
            if isinstance(node, dict) and key in node:
                node = node[key]
            elif isinstance(node, list) and key.isdigit() and int(key) < len(node):
                node = node[int(key)]
            else:
                node = KeyError
                break
        if node is KeyError:
            differences.append(f"stdout JSON has no {dotted!r}")
        elif node != value:
            differences.append(f"stdout JSON {dotted!r} is {node!r}, expected {value!r}")
    return differences


def wait_for_file(path, proc):
    """Waits until path exists; False when the binary ended first or the
    deadline passed."""
    deadline = time.monotonic() + MARKER_WAIT_SECONDS
    while not os.path.exists(path):
        if proc.poll() is not None or time.monotonic() > deadline:
            return False
        time.sleep(0.05)
    return True


class PacedReader:
    """Reads a pipe as a slow reader would, into a temporary file: one that
    drains until started, then takes nothing for a pause and drains again,
    or one that takes a few bytes at a time from the start."""

    def __init__(self, fd, spec, sink):
        self.fd = fd
        self.spec = spec
        self.sink = sink
        self.started = threading.Event()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        size, every = self.spec.get("trickle", (65536, 0))
        paused = "pause" not in self.spec
        while True:
            if not paused and self.started.is_set():
                paused = True
                time.sleep(self.spec["pause"])
            chunk = os.read(self.fd, size)
            if not chunk:
                return
            self.sink.write(chunk)
            if every:
                time.sleep(every)

    def finish(self):
        self.started.set()
        self.thread.join(timeout=RUN_SECONDS)


def run_signalled(args, steps, names, common, reader_spec=None, stderr_unread=False):
    """Starts the binary, sends the signal steps, and collects its output.
    Output is read into files so that a full pipe never stalls the binary,
    unless the case asks for a slow reader or an unread standard error."""
    with tempfile.TemporaryFile() as out, tempfile.TemporaryFile() as err:
        reader = None
        read_end = write_end = None
        err_read = err_write = None
        stdout = out
        stderr = err
        if reader_spec is not None:
            read_end, write_end = os.pipe()
            try:
                fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
            except OSError:
                pass
            stdout = write_end
        if stderr_unread:
            err_read, err_write = full_pipe()
            stderr = err_write
        try:
            proc = subprocess.Popen(args, stdout=stdout, stderr=stderr, **common)
        finally:
            for fd in (write_end, err_write):
                if fd is not None:
                    os.close(fd)
        if reader_spec is not None:
            reader = PacedReader(read_end, reader_spec, out)
            if not steps:
                reader.started.set()
        failures = []
        try:
            for step in steps:
                if "after_file" in step:
                    path = substitute(step["after_file"], names)
                    if not wait_for_file(path, proc):
                        failures.append(f"{path} did not appear before the binary ended or the deadline passed; "
                                        f"SIG{step['signal']} not sent")
                        break
                time.sleep(step.get("after_seconds", 0))
                if proc.poll() is not None:
                    if not step.get("optional"):
                        failures.append(f"the binary ended before SIG{step['signal']} was sent")
                    break
                proc.send_signal(SIGNALS[step["signal"]])
                if reader is not None:
                    reader.started.set()
            code = proc.wait(timeout=RUN_SECONDS)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            if reader is not None:
                reader.finish()
                os.close(read_end)
            if err_read is not None:
                os.close(err_read)
        out.seek(0)
        err.seek(0)
        return proc.pid, code, out.read(), err.read(), failures


UNPRIVILEGED_ID = 65534


def unprivileged_launcher(binary, tmp):
    """The command prefix that starts the binary as uid and gid 65534, after
    handing the case's temporary folder to that user; None when it cannot."""
    setpriv = shutil.which("setpriv")
    if setpriv is None:
        return None
    launcher = [setpriv, f"--reuid={UNPRIVILEGED_ID}", f"--regid={UNPRIVILEGED_ID}", "--clear-groups", "--"]
    probe = subprocess.run(launcher + [os.path.abspath(binary), "--version"], stdin=subprocess.DEVNULL,
                           capture_output=True, timeout=60)
    if probe.returncode != 0:
        return None
    for top, dirs, files in os.walk(tmp):
        for name in [top] + [os.path.join(top, n) for n in dirs + files]:
            os.lchown(name, UNPRIVILEGED_ID, UNPRIVILEGED_ID)
    return launcher


def delegate_cgroups(marker):
    """A group in each v1 hierarchy of the hard backend, owned (with its
    files) by the unprivileged user; None when they cannot be made."""
    mounts = {}
    for line in open("/proc/self/mounts", encoding="utf-8"):
        fields = line.split()
        if len(fields) >= 4 and fields[2] == "cgroup":
            for option in fields[3].split(","):
                if option in DELEGATION_CONTROLLERS:
                    mounts[option] = fields[1]
    if set(mounts) != set(DELEGATION_CONTROLLERS):
        return None
    made = []
    for controller in DELEGATION_CONTROLLERS:
        path = os.path.join(mounts[controller], DELEGATION_PREFIX + marker)
        try:
            os.mkdir(path)
        except OSError:
            remove_delegated_cgroups(made)
            return None
        made.append(path)
        for name in [path] + [os.path.join(path, entry) for entry in os.listdir(path)]:
            os.chown(name, UNPRIVILEGED_ID, UNPRIVILEGED_ID)
    return made


def enter_cgroups(groups):
    """What a child runs before its exec to start in the groups."""
    def enter():
        for group in groups:
            with open(os.path.join(group, "cgroup.procs"), "w", encoding="utf-8") as f:
                f.write(str(os.getpid()))
    return enter


def remove_delegated_cgroups(groups):
    """Kills what is left in the groups and below them, then removes them,
    deepest first."""
    for group in groups:
        below = [top for top, _, _ in os.walk(group)]
        for top in reversed(below):
            deadline = time.monotonic() + REAP_WAIT_SECONDS
            while time.monotonic() < deadline:
                try:
                    with open(os.path.join(top, "cgroup.procs"), encoding="utf-8") as f:
                        pids = [int(line) for line in f if line.strip()]
                except OSError:
                    break
                for pid in pids:
                    try:
                        os.kill(pid, signal.SIGKILL)
                    except OSError:
                        pass
                try:
                    os.rmdir(top)
                    break
                except OSError:
                    time.sleep(0.05)


def full_pipe():
    """A pipe at its smallest capacity with that capacity written: a write to
    its write end blocks until someone reads, and nobody does."""
    read_end, write_end = os.pipe()
    try:
        fcntl.fcntl(write_end, F_SETPIPE_SZ, 4096)
    except OSError:
        pass
    flags = fcntl.fcntl(write_end, fcntl.F_GETFL)
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags | os.O_NONBLOCK)
    try:
        while True:
            os.write(write_end, b"x" * 4096)
    except BlockingIOError:
        pass
    fcntl.fcntl(write_end, fcntl.F_SETFL, flags)
    return read_end, write_end


def run_blocked(args, common):
    """Runs the binary with its standard output blocked; the read end stays
    open (unread) until it has ended, so its writes block, never fail."""
    read_end, write_end = full_pipe()
    try:
        proc = subprocess.Popen(args, stdout=write_end, stderr=subprocess.PIPE, **common)
        os.close(write_end)
        write_end = None
        try:
            _, err_bytes = proc.communicate(timeout=RUN_SECONDS)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.communicate()
            raise
    finally:
        if write_end is not None:
            os.close(write_end)
        os.close(read_end)
    return proc.pid, proc.returncode, b"", err_bytes, []


def run(binary, case, names, env):
    """Runs the case's command line; returns the binary's process id, its exit
    code, stdout and stderr bytes, and failures met while signalling it."""
    bound = case.get("run_seconds")
    if bound is None:
        return run_unbounded(binary, case, names, env, RUN_SECONDS)
    try:
        return run_unbounded(binary, case, names, env, bound)
    except subprocess.TimeoutExpired:
        # The binary is killed already; what it started may still wait.
        left = leftover_test_processes(env["E2E_MARKER"], wait=0)
        return None, None, b"", b"", [f"the binary did not end within {bound} s"] + left


def run_unbounded(binary, case, names, env, seconds):
    target = case.get("stdout_target")
    project = names["project"]
    args = case.get("_launcher", []) + [binary] + [substitute(a, names) for a in case.get("args", [])]
    common = dict(cwd=project, env=env, stdin=subprocess.DEVNULL)
    enter = case.get("_enter")
    if enter:
        common["preexec_fn"] = enter
    if case.get("signals") or "reader" in case or case.get("stderr_unread"):
        return run_signalled(args, case.get("signals", []), names, common, case.get("reader"),
                             bool(case.get("stderr_unread")))
    if target == "full":
        with open("/dev/full", "wb") as full:
            proc = subprocess.Popen(args, stdout=full, stderr=subprocess.PIPE, **common)
            _, err_bytes = proc.communicate(timeout=seconds)
        return proc.pid, proc.returncode, b"", err_bytes, []
    if target == "blocked":
        return run_blocked(args, common)
    if target == "closed":
        common["preexec_fn"] = lambda: (enter and enter(), os.close(1))
    proc = subprocess.Popen(args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, **common)
    try:
        out_bytes, err_bytes = proc.communicate(timeout=seconds)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.communicate()
        raise
    return proc.pid, proc.returncode, out_bytes, err_bytes, []


def processes_with_marker(marker):
    """Process ids whose environment holds E2E_MARKER=marker. Processes that
    cannot be read (another user's, or gone meanwhile) are not ours."""
    wanted = f"E2E_MARKER={marker}".encode()
    found = []
    for name in os.listdir("/proc"):
        if not name.isdigit() or int(name) == os.getpid():
            continue
        try:
            with open(f"/proc/{name}/environ", "rb") as f:
                if wanted in f.read().split(b"\0"):
                    with open(f"/proc/{name}/stat", "rb") as s:
                        state = s.read().rsplit(b")", 1)[1].split()[0]
                    if state not in (b"Z", b"X"):
                        found.append(int(name))
        except OSError:
            continue
    return found


def leftover_test_processes(marker, wait=REAP_WAIT_SECONDS):
    """Waits a generous deadline (or `wait` seconds) for test processes to
    end, then kills and names those still alive."""
    deadline = time.monotonic() + wait
    while True:
        left = processes_with_marker(marker)
        if not left or time.monotonic() > deadline:
            break
        time.sleep(0.1)
    descriptions = []
    for pid in left:
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                command = f.read().replace(b"\0", b" ").decode("utf-8", "replace").strip()
            os.kill(pid, signal.SIGKILL)
        except OSError:
            continue
        descriptions.append(f"test process left behind: {pid} {command}")
    return descriptions


def cgroup_mounts():
    mounts = []
    try:
        with open("/proc/self/mounts", encoding="utf-8") as f:
            for line in f:
                fields = line.split()
                if len(fields) >= 3 and fields[2] in ("cgroup", "cgroup2"):
                    mounts.append(fields[1])
    except OSError:
        pass
    return mounts


def leftover_cgroups(pids):
    """Run cgroups named after one of the given zorbek process ids."""
    prefixes = tuple(f"{CGROUP_PREFIX}{pid}-" for pid in pids)
    left = []
    for mount in cgroup_mounts():
        for top, dirs, _ in os.walk(mount):
            for name in list(dirs):
                if name.startswith(prefixes):
                    left.append(os.path.join(top, name))
                    dirs.remove(name)
    return sorted(left)


def verdicts(text):
    document = json.loads(text)
    return {m["candidate"]["id"]: m["status"] for m in document["mutants"]}


def verdict_differences(first, second):
    try:
        before, after = verdicts(first), verdicts(second)
    except (ValueError, KeyError, TypeError):
        return ["a run's report lacks the mutants' candidate ids and statuses"]
    if not before:
        return ["the first run reported no mutant, so there are no verdicts to compare"]
    return [f"mutant {key}: {before.get(key)} in the first run, {after.get(key)} in the second"
            for key in sorted(set(before) | set(after)) if before.get(key) != after.get(key)]


def resource_control(document, key):
    try:
        return document["run"]["resource_control"][key]
    except (TypeError, KeyError):
        return None


def outcome_failures(label, code, out, expected):
    """Checks an exit code and the JSON paths that the expectation names,
    with the overrides for the resource mode the report names."""
    failures = []
    document = None
    if "stdout_json" in expected or any(key in expected for key in BY_KEYS):
        try:
            document = json.loads(out)
        except ValueError:
            # Without a report (a killed run) no override applies.
            if "stdout_json" in expected:
                failures.append(f"{label}stdout is not one JSON document")
    exit_code = expected["exit"]
    paths = dict(expected.get("stdout_json", {}))
    for key, field in zip(BY_KEYS, ("mode", "containment")):
        overrides = expected.get(key, {}).get(resource_control(document, field))
        if overrides:
            exit_code = overrides.get("exit", exit_code)
            paths.update(overrides.get("stdout_json", {}))
    if code != exit_code:
        failures.append(f"{label}exit code {code}, expected {exit_code}")
    if document is not None:
        failures.extend(label + text for text in json_path_differences(document, paths))
    return failures


def text_failures(label, out, err, expected, names):
    """Checks the exact texts and the pieces that must or must not appear."""
    failures = []
    for stream, text in (("stdout", out), ("stderr", err)):
        if stream in expected:
            wanted = substitute(expected[stream], names)
            if text != wanted:
                failures.append(f"{label}{stream} differs:\n--- expected\n{wanted}\n--- actual\n{text}")
        for piece in expected.get(stream + "_contains", []):
            if substitute(piece, names) not in text:
                failures.append(f"{label}{stream} lacks {piece!r}")
        for piece in expected.get(stream + "_lacks", []):
            if substitute(piece, names) in text:
                failures.append(f"{label}{stream} unexpectedly has {piece!r}")
    return failures


def main():
    if len(sys.argv) != 4:
        print("usage: run_case.py BINARY CASE_DIR VERSION")
        return 2
    binary, case_dir, version = sys.argv[1:]
    with open(os.path.join(case_dir, "case.json"), encoding="utf-8") as f:
        case = json.load(f)
    errors = case_errors(case, case_dir)
    if errors:
        print("invalid case.json: " + "; ".join(errors))
        return 1
    for tool in case.get("requires", []):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is not installed")
            return SKIP
    with tempfile.TemporaryDirectory(prefix="zorbek-e2e-") as tmp, contextlib.ExitStack() as cleanup:
        project = os.path.join(tmp, "project")
        source_project = os.path.join(case_dir, case.get("project_from", "project"))
        if os.path.isdir(source_project):
            shutil.copytree(source_project, project, symlinks=True)
        else:
            os.mkdir(project)
        signal_dir = os.path.join(tmp, "signals")
        os.mkdir(signal_dir)
        names = {"project": project, "tmp": tmp, "version": version, "signal_dir": signal_dir}
        marker = uuid.uuid4().hex
        env = dict(os.environ)
        env.pop("ZORBEK_LOG", None)
        env["TMPDIR"] = tmp
        env["E2E_MARKER"] = marker
        env["E2E_SIGNAL_DIR"] = signal_dir
        for key, value in case.get("env", {}).items():
            env[key] = substitute(value, names)
        shell_names = dict(names, zorbek=os.path.abspath(binary), case=os.path.abspath(case_dir))
        for line in case.get("setup", []):
            done = shell_line(line, shell_names, project, env)
            if done.returncode == SKIP:
                print(f"skipped: setup {line!r} cannot be done here")
                return SKIP
            if done.returncode != 0:
                print(f"setup {line!r} failed:\n" + done.stdout.decode() + done.stderr.decode())
                return 1
        if case.get("unprivileged") and os.geteuid() == 0:
            launcher = unprivileged_launcher(binary, tmp)
            if launcher is None:
                print("skipped: no unprivileged user can run the binary here")
                return SKIP
            case = dict(case, _launcher=launcher)
        if case.get("delegated_cgroup"):
            delegated = delegate_cgroups(marker) if "_launcher" in case else None
            if delegated is None:
                print("skipped: no cgroup v1 hierarchies to delegate to an unprivileged user here")
                return SKIP
            cleanup.callback(remove_delegated_cgroups, delegated)
            case = dict(case, _enter=enter_cgroups(delegated))
        before = tree_state(project)
        pid, code, out_bytes, err_bytes, failures = run(binary, case, names, env)
        out = out_bytes.decode("utf-8", "replace")
        err = without_sanitizer_notice(binary, err_bytes.decode("utf-8", "replace"))
        pids = [pid]
        killed = any(step["signal"] == "KILL" for step in case.get("signals", []))
        unclean = killed or case.get("run_roots_may_remain")
        allowed_roots = set(leftover_run_roots(tmp)) if unclean else set()
        failures.extend(outcome_failures("", code, out, case))
        failures.extend(text_failures("", out, err, case, names))
        if case.get("stdout_manifest"):
            lines = out.split("\n")
            try:
                if len(lines) != 2 or lines[1] != "" or json.loads(lines[0]).get("kind") != "plan":
                    raise ValueError
            except ValueError:
                failures.append("stdout is not one line holding a plan manifest")
        if "rerun" in case:
            if case.get("no_test_process"):
                failures.extend(leftover_test_processes(marker, case.get("reap_within_seconds") or REAP_WAIT_SECONDS))
            rerun_case = dict(case, signals=[], **case["rerun"])
            pid, code, rerun_out, rerun_err, _ = run(binary, rerun_case, names, env)
            pids.append(pid)
            rerun_text = rerun_out.decode("utf-8", "replace")
            rerun_failures = outcome_failures("second run: ", code, rerun_text, case["rerun"])
            if case["rerun"].get("same_verdicts"):
                rerun_failures.extend(verdict_differences(out, rerun_text))
            if rerun_failures:
                rerun_failures.append("--- second run stdout\n" + rerun_text + "\n--- second run stderr\n"
                                      + without_sanitizer_notice(binary, rerun_err.decode("utf-8", "replace")))
            failures.extend(rerun_failures)
        for number, step in enumerate(case.get("then", []), 1):
            label = f"step {number} ({' '.join(step['args'])}): "
            step_case = {"args": step["args"]}
            pid, code, step_out, step_err, _ = run(binary, step_case, names, env)
            pids.append(pid)
            step_text = step_out.decode("utf-8", "replace")
            step_err_text = without_sanitizer_notice(binary, step_err.decode("utf-8", "replace"))
            step_failures = outcome_failures(label, code, step_text, step)
            step_failures.extend(text_failures(label, step_text, step_err_text, step, names))
            if step_failures:
                step_failures.append(f"--- {label}stdout\n{step_text}\n--- {label}stderr\n{step_err_text}")
            failures.extend(step_failures)
        for line in case.get("after", []):
            done = shell_line(line, shell_names, project, env)
            if done.returncode != 0:
                failures.append(f"after {line!r} failed:\n" + done.stdout.decode() + done.stderr.decode())
        reap_within = case.get("reap_within_seconds")
        reap_deadline = time.monotonic() + (reap_within or 0)
        if case.get("no_test_process"):
            failures.extend(leftover_test_processes(marker, reap_within or REAP_WAIT_SECONDS))
        if not case.get("tree_may_change"):
            failures.extend(tree_differences(before, tree_state(project)))
        failures.extend(f"run root left behind: {name}" for name in leftover_run_roots(tmp)
                        if name not in allowed_roots)
        # A killed run's cgroup is only removed by a later run.
        checked = pids if not killed or "rerun" in case else pids[1:]
        while reap_within and leftover_cgroups(checked) and time.monotonic() < reap_deadline:
            time.sleep(0.1)
        failures.extend(f"cgroup left behind: {path}" for path in leftover_cgroups(checked))
        if case.get("stderr_json_lines"):
            for line in err.splitlines():
                if not line.strip():
                    continue
                try:
                    if not isinstance(json.loads(line), dict):
                        raise ValueError
                except ValueError:
                    failures.append(f"stderr line is not a JSON object: {line!r}")
        if failures:
            print("\n".join(failures))
            print("--- stdout\n" + out + "\n--- stderr\n" + err)
            return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())

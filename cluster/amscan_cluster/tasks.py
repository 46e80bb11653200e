"""What runs on a worker: the database put in place, then `amscan scan` over one batch; or, in
service mode, one `amscan serve` per worker with the database loaded once, which every batch's
`amscan scan --server` goes through.

These functions are sent to the workers by value (the workers need only Python, Dask and the
`amscan` tool, not this package). They never raise for a package: every package of a batch comes
back with a result line or an error line.
"""

import atexit
import concurrent.futures
import json
import os
import shutil
import signal
import socket
import stat
import subprocess
import sys
import tempfile
import threading
import time
import types

# The topic of the scheduler events that say a batch started on a worker.
BATCH_TOPIC = "amscan-cluster-batch"

# Database files already written and checked on this worker process, by digest.
_checked = {}


def path_to_json(path):
    """A path as the tool writes it in JSON: a string, or {"hex": ...} of its bytes when the name
    is not UTF-8 (paths here are str with the undecodable bytes escaped, as os.fsdecode gives)."""
    raw = path.encode("utf-8", "surrogateescape")
    try:
        raw.decode("utf-8")
    except UnicodeDecodeError:
        return {"hex": raw.hex()}
    return path


def path_from_json(value):
    """The path a result line's "path" member names, in either form; None for anything else."""
    if isinstance(value, str):
        return value
    if isinstance(value, dict) and isinstance(value.get("hex"), str):
        try:
            return bytes.fromhex(value["hex"]).decode("utf-8", "surrogateescape")
        except ValueError:
            return None
    return None


def error_line(path, reason):
    return json.dumps({"schema": 2, "path": path_to_json(path), "error": reason})


def _worker_directory():
    try:
        from distributed import get_worker

        directory = get_worker().local_directory
    except (ImportError, ValueError, AttributeError):
        directory = tempfile.gettempdir()
    return directory


def worker_threads():
    """The threads of the worker running the calling task (1 outside a worker)."""
    try:
        from distributed import get_worker

        worker = get_worker()
    except (ImportError, ValueError):
        return 1
    state = getattr(worker, "state", None)
    return max(1, int(getattr(state, "nthreads", None) or getattr(worker, "nthreads", 1)))


def local_database(digest, data):
    """The path of the database on this worker: written once per worker under its own directory
    (a private temporary name, then renamed) and reused by every later batch."""
    path = os.path.join(_worker_directory(), "amscan-db-" + digest + ".amf")
    if not os.path.exists(path):
        fd, temporary = tempfile.mkstemp(dir=os.path.dirname(path), prefix=".amscan-db-")
        try:
            with os.fdopen(fd, "wb") as out:
                out.write(data)
                out.flush()
                os.fsync(out.fileno())
            os.replace(temporary, path)
        except BaseException:
            os.unlink(temporary)
            raise
    return path


def check_database(amscan, database, digest=None, tool_args=(), service=False):
    """Runs `amscan db info` on the worker's copy of the database (`database` is its bytes, with
    `digest`, or a path every worker shares); with `service`, starts the worker's service on it
    instead, which loads it. Returns (ok, text)."""
    database_path = local_database(digest, database) if isinstance(database, bytes) else database
    if service:
        started, text = service_for(amscan, database_path, tool_args)
        return started is not None, text or "served by %s" % started.socket
    try:
        done = subprocess.run(
            [amscan, "db", "info", database_path, *tool_args],
            stdin=subprocess.DEVNULL,
            capture_output=True,
            timeout=120,
        )
    except (OSError, subprocess.TimeoutExpired) as e:
        return False, "cannot run %s: %s" % (amscan, e)
    text = (done.stdout + done.stderr).decode("utf-8", "replace").strip()
    ok = done.returncode == 0
    if ok:
        _checked[database_path] = True
    return ok, text


def _communicate(command, listing, timeout):
    """Runs `command` with `listing` on its standard input, in a session of its own so that a run
    past `timeout` is killed with everything it started. Returns (returncode, stdout, stderr),
    returncode None after a time-out."""
    process = subprocess.Popen(command, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, start_new_session=True)
    try:
        stdout, stderr = process.communicate(listing, timeout=timeout)
        return process.returncode, stdout, stderr
    except subprocess.TimeoutExpired:
        try:
            os.killpg(process.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        stdout, stderr = process.communicate()
        return None, stdout, stderr


# How long a service may take to load its database and answer PING.
SERVICE_START_SECONDS = 300

# Runs the service beside a reader of a pipe from the worker, and stops it when that pipe closes:
# when the worker ends, even by SIGKILL, its service does not outlive it. The script ends with
# the service, with its exit status.
_TIED_TO_PARENT = ('exec 3<&0; "$@" </dev/null 3<&- & service=$!; cat <&3 >/dev/null & reader=$!; '
                   'exec 3<&-; wait -n; kill $service $reader 2>/dev/null; wait $service')


class Service:
    """One `amscan serve` on a Unix socket of its own, logging to `log`."""

    def __init__(self, amscan, database_path, threads, serve_args):
        self.directory = tempfile.mkdtemp(prefix="amscan-serve-")  # short: a socket path is
        self.socket = os.path.join(self.directory, "amscan.sock")   # at most 107 bytes
        self.log = os.path.join(_worker_directory(), "amscan-serve-%d.log" % os.getpid())
        command = [amscan, "serve", "--db", database_path, "--socket", self.socket, "--threads",
                   str(threads), "--watch-seconds", "0", *serve_args]
        with open(self.log, "ab") as log:
            self.process = subprocess.Popen(["/bin/bash", "-c", _TIED_TO_PARENT, "bash", *command],
                                            stdin=subprocess.PIPE, stdout=log, stderr=log)

    def alive(self):
        return self.process.poll() is None

    def ping(self):
        try:
            with socket.socket(socket.AF_UNIX, socket.SOCK_STREAM) as s:
                s.settimeout(10)
                s.connect(self.socket)
                s.sendall(b"zPING\0")
                return s.recv(16) == b"PONG\0"
        except OSError:
            return False

    def wait_ready(self):
        """(True, "") once it answers PING; (False, why) when it ended or did not answer."""
        deadline = time.monotonic() + SERVICE_START_SECONDS
        while time.monotonic() < deadline:
            if self.ping():
                return True, ""
            if not self.alive():
                break
            time.sleep(0.05)
        self.stop()
        with open(self.log, "rb") as f:
            lines = f.read().decode("utf-8", "replace").strip().splitlines()
        return False, lines[-1] if lines else "amscan serve did not start"

    def stop(self):
        if self.process.stdin is not None and not self.process.stdin.closed:
            self.process.stdin.close()
        try:
            self.process.wait(timeout=30)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()
        shutil.rmtree(self.directory, ignore_errors=True)


def _registry():
    """The services this worker process runs, by (tool, database path, arguments), with the lock
    under which one batch starts each. Kept in sys.modules: the tasks come by value, so a global
    of this module would be a fresh copy in every task."""
    holder = sys.modules.get(_REGISTRY)
    if holder is None:
        fresh = types.ModuleType(_REGISTRY)
        fresh.services, fresh.lock = {}, threading.Lock()
        holder = sys.modules.setdefault(_REGISTRY, fresh)
        if holder is fresh:
            atexit.register(_stop_services, fresh)
    return holder


_REGISTRY = "_amscan_cluster_services"


def _stop_services(registry):
    with registry.lock:
        for service in registry.services.values():
            service.stop()
        registry.services.clear()


def service_for(amscan, database_path, tool_args=()):
    """The service of this worker for the database, started (and waited for) when there is none
    or it ended. Returns (service or None, failure text)."""
    serve_args = [a for a in tool_args if a == "--strict-formats"]
    key = (amscan, database_path, tuple(serve_args))
    registry = _registry()
    with registry.lock:
        service = registry.services.get(key)
        if service is not None and service.alive() and service.ping():
            return service, ""
        if service is not None:
            service.stop()
        service = Service(amscan, database_path, worker_threads(), serve_args)
        ok, text = service.wait_ready()
        if not ok:
            return None, text
        registry.services[key] = service
        return service, ""


def _run_tool(amscan, source, paths, timeout, jobs, tool_args):
    """One `amscan scan` over `paths`, `source` its database: ["--db", PATH] or ["--server",
    SOCKET]. Returns ({path: line}, failure text or None)."""
    command = [amscan, "scan", *source, "--json", "--jobs", str(jobs)]
    command += [*tool_args, "--files-from", "-", "-0"]
    listing = "".join(p + "\0" for p in paths).encode("utf-8", "surrogateescape")
    try:
        returncode, stdout, stderr = _communicate(command, listing, timeout)
    except OSError as e:
        return {}, "cannot run %s: %s" % (amscan, e)
    failure = None
    if returncode is None:
        failure = "amscan did not finish within %g s" % timeout
    elif returncode < 0:
        failure = "amscan ended by signal %d" % -returncode
    wanted = set(paths)
    lines = {}
    for raw in stdout.splitlines():
        try:
            record = json.loads(raw)
        except ValueError:
            continue
        path = path_from_json(record.get("path")) if isinstance(record, dict) else None
        if path in wanted:
            lines[path] = raw.decode("utf-8")
    if failure is None and len(lines) < len(wanted):
        error = stderr.decode("utf-8", "replace").strip().splitlines()
        failure = error[-1] if error else "amscan reported no result"
    return lines, failure


# What os.stat says of a path that is not a file to read: opening a FIFO blocks until a writer
# comes, and a device can block or never end; these are refused before any run of the tool.
_NOT_FILES = ((stat.S_ISFIFO, "a FIFO"), (stat.S_ISCHR, "a character device"),
              (stat.S_ISBLK, "a block device"), (stat.S_ISSOCK, "a socket"))


def refusal(path, walked=False):
    """Why `path` is not scanned at all (it names a FIFO, device or socket; or, `walked`, the
    walk saw a regular file there and it is now a symbolic link), or None. A path that does not
    exist or cannot be read is left to the tool, which says why."""
    try:
        if walked and stat.S_ISLNK(os.lstat(path).st_mode):
            return "a symbolic link since the directory walk"
        mode = os.stat(path).st_mode
    except (OSError, ValueError):
        return None
    for test, kind in _NOT_FILES:
        if test(mode):
            return "not a regular file: " + kind
    return None


def scan_paths(amscan, source, paths, timeouts, jobs, tool_args, walked=()):
    """Result lines for every path, in the tool's order, and notes on what went wrong. `timeouts`
    is (seconds of one run over the batch, seconds of one run over one package). When the run
    over the batch crashes, hangs or loses packages, each package it left without a result is
    scanned alone (up to `jobs` at once), so that the one behind it costs one run and its own
    time-out and gets an error line; the others keep their real results. `source`: the tool's
    arguments naming the database, or the service to scan through."""
    lines, notes = {}, []
    walked = set(walked)
    for path in paths:
        reason = refusal(path, path in walked)
        if reason is not None:
            lines[path] = error_line(path, reason)
    todo = [p for p in paths if p not in lines]
    if todo:
        found, failure = _run_tool(amscan, source, todo, timeouts[0], jobs, tool_args)
        lines.update(found)
        missing = [p for p in todo if p not in found]
        if len(todo) == 1 and missing:
            lines[missing[0]] = error_line(missing[0], failure)
        elif missing:
            notes.append("%s; %d of %d packages scanned one by one" % (failure, len(missing),
                                                                      len(todo)))
            lines.update(_one_by_one(amscan, source, missing, timeouts[1], jobs, tool_args))
    return [lines[p] for p in paths], notes


def _one_by_one(amscan, source, paths, timeout, jobs, tool_args):
    def alone(path):
        found, failure = _run_tool(amscan, source, [path], timeout, 1, tool_args)
        return found.get(path) or error_line(path, failure)

    with concurrent.futures.ThreadPoolExecutor(max(1, jobs)) as pool:
        return dict(zip(paths, pool.map(alone, paths)))


def _log_start(label):
    """Tells the scheduler that a batch starts on this worker: the client counts the starts of
    each batch to report the batches Dask ran again after losing a worker."""
    try:
        from distributed import get_worker

        worker = get_worker()
        worker.log_event(BATCH_TOPIC, dict(label, worker=worker.address))
    except (ImportError, ValueError, AttributeError):
        pass


def scan_batch(amscan, database, paths, timeouts, jobs, tool_args, digest=None, label=None,
               walked=(), service=False):
    """The task of one batch. `database` is the database's bytes (with `digest`) or, when the
    file is on storage every worker shares, its path. `jobs` 0: as many as the worker's threads.
    `label`, a dict naming the run and the batch, goes into the start event. `walked`: the paths
    the client's walk saw as regular files, each refused if it has become a link. `service`: scan
    through the worker's `amscan serve` (started when it is not running). Returns {"lines":
    one JSON text per package, "notes": what went wrong, "split": whether the packages were
    scanned one by one after the run over the batch failed}."""
    if label is not None:
        _log_start(label)
    def refused(reason):
        return {"lines": [error_line(p, reason) for p in paths], "notes": [reason],
                "split": False}

    if isinstance(database, bytes):
        database = local_database(digest, database)
        if database not in _checked and not service:
            ok, text = check_database(amscan, database)
            if not ok:
                return refused("database: " + text)
    source = ["--db", database]
    if service:
        served, text = service_for(amscan, database, tool_args)
        if served is None:
            return refused("service: " + text)
        source = ["--server", served.socket]
    jobs = jobs or worker_threads()
    lines, notes = scan_paths(amscan, source, paths, timeouts, jobs, tool_args, walked)
    return {"lines": lines, "notes": notes, "split": bool(notes)}

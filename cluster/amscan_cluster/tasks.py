"""What runs on a worker: the database put in place, then `amscan scan` over one batch.

These functions are sent to the workers by value (the workers need only Python, Dask and the
`amscan` tool, not this package). They never raise for a package: every package of a batch comes
back with a result line or an error line.
"""

import json
import os
import subprocess
import tempfile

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


def check_database(amscan, database, digest=None, tool_args=()):
    """Runs `amscan db info` on the worker's copy of the database (`database` is its bytes, with
    `digest`, or a path every worker shares). Returns (ok, text)."""
    database_path = local_database(digest, database) if isinstance(database, bytes) else database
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


def _run_tool(amscan, database_path, paths, timeout, jobs, tool_args):
    """One `amscan scan` over `paths`. Returns ({path: line}, failure text or None)."""
    command = [amscan, "scan", "--db", database_path, "--json", "--jobs", str(jobs)]
    command += [*tool_args, "--files-from", "-", "-0"]
    listing = "".join(p + "\0" for p in paths).encode("utf-8", "surrogateescape")
    try:
        done = subprocess.run(command, input=listing, capture_output=True, timeout=timeout)
        stdout, failure = done.stdout, None
        if done.returncode < 0:
            failure = "amscan ended by signal %d" % -done.returncode
    except subprocess.TimeoutExpired as e:
        stdout, failure = e.stdout or b"", "amscan did not finish within %g s" % timeout
    except OSError as e:
        return {}, "cannot run %s: %s" % (amscan, e)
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
        error = done.stderr.decode("utf-8", "replace").strip().splitlines()
        failure = error[-1] if error else "amscan reported no result"
    return lines, failure


def scan_paths(amscan, database_path, paths, timeout, jobs, tool_args):
    """Result lines for every path, in the tool's order. A run that crashes, hangs or loses
    packages is split in halves until the package behind it is alone, and that one is given an
    error line; the others keep their real results."""
    lines, failure = _run_tool(amscan, database_path, paths, timeout, jobs, tool_args)
    missing = [p for p in paths if p not in lines]
    if not missing:
        return [lines[p] for p in paths]
    if len(paths) == 1:
        lines[paths[0]] = error_line(paths[0], failure)
        return [lines[paths[0]]]
    half = max(1, len(missing) // 2)
    for part in (missing[:half], missing[half:]):
        if part:
            for path, line in zip(part, scan_paths(amscan, database_path, part, timeout, jobs, tool_args)):
                lines[path] = line
    return [lines[p] for p in paths]


def scan_batch(amscan, database, paths, timeout, jobs, tool_args, digest=None):
    """The task of one batch. `database` is the database's bytes (with `digest`) or, when the
    file is on storage every worker shares, its path. `jobs` 0: as many as the worker's threads.
    Returns the batch's result lines (one JSON text per package)."""
    if isinstance(database, bytes):
        database = local_database(digest, database)
        if database not in _checked:
            ok, text = check_database(amscan, database)
            if not ok:
                reason = "database: " + text
                return [error_line(p, reason) for p in paths]
    jobs = jobs or worker_threads()
    return scan_paths(amscan, database, paths, timeout, jobs, tool_args)

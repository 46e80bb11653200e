"""amscan-cluster: scans a list of packages with `amscan` on the workers of a Dask cluster.

The client builds the list and the batches, ships the database to every worker once, checks that
each worker loads it, then streams one JSON line per package to one output as batches complete
(in the order batches finish, not in list order), and a summary line at the end. A batch's lines
are written only once the whole batch is done, so a worker lost mid-batch costs a re-run of that
batch elsewhere and never a package reported twice or not at all.

Paths are made absolute on the client: the workers run in directories of their own. A resumed
run keeps the result lines of the previous output, scans again the packages it reports with an
error and those it does not report, and ends with a summary and an exit status of the whole scan.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import sys
import tempfile
import time
import uuid

import cloudpickle

from amscan_cluster import tasks, worklist

cloudpickle.register_pickle_by_value(tasks)

EXIT_CLEAN, EXIT_DETECTED, EXIT_ERROR = 0, 1, 2


def parse_args(argv):
    p = argparse.ArgumentParser(
        prog="amscan-cluster",
        description=__doc__.split("\n\n")[0],
        epilog="Exit status: 0 nothing detected, 1 something detected, 2 a package, the database, "
        "a worker or an argument could not be used (2 wins over 1).",
    )
    p.add_argument("paths", nargs="*", metavar="PATH", help="package files and directories")
    p.add_argument("--scheduler", required=True, help="address of the Dask scheduler")
    p.add_argument("--db", required=True, help="the database file, read on the client")
    p.add_argument("--shared-db", action="store_true",
                   help="the --db path is on storage every worker sees: name it, do not ship it")
    p.add_argument("--files-from", metavar="FILE", action="append", default=[],
                   help="read package paths from FILE (- for standard input)")
    p.add_argument("-0", dest="nul", action="store_true", help="lists are NUL separated")
    p.add_argument("--output", metavar="FILE", help="where the JSON lines go (default: stdout)")
    p.add_argument("--resume", metavar="FILE",
                   help="a previous run's output: packages it reports a result of are skipped "
                   "(its error lines are scanned again); when it is also --output, the file is "
                   "rewritten with its result lines only and new lines follow them; the summary "
                   "and the exit status cover the whole scan")
    p.add_argument("--amscan", default=shutil.which("amscan") or "amscan",
                   help="the amscan tool on the workers (default: amscan on PATH)")
    p.add_argument("--batch-bytes", type=int, default=256 << 20,
                   help="bytes of packages per batch (default 256 MiB)")
    p.add_argument("--batch-packages", type=int, default=500,
                   help="most packages per batch (default 500)")
    p.add_argument("--batch-timeout", type=float, default=600,
                   help="seconds the amscan run over a batch may take (default 600)")
    p.add_argument("--package-timeout", type=float, default=120,
                   help="seconds of the run over one package when the run over its batch did not "
                   "give every result: each package left without one is scanned alone (default "
                   "120)")
    p.add_argument("--service", action="store_true",
                   help="each worker runs one `amscan serve` with the database loaded once, and "
                   "scans its batches through it (`amscan scan --server`); the service takes "
                   "--strict-formats from --tool-arg")
    p.add_argument("--tool-arg", action="append", default=[], metavar="ARG",
                   help="an extra argument of `amscan scan` (repeatable), e.g. --strict-formats")
    p.add_argument("--wait-workers", type=float, default=60,
                   help="seconds to wait for the first worker (default 60)")
    p.add_argument("--fail-incomplete", action="store_true",
                   help="exit with 2 when a package was not fully analysed")
    p.add_argument("--no-progress", action="store_true", help="no progress line on stderr")
    return p.parse_args(argv)


class Tally:
    """The counts of the summary and of the exit status, from the result lines."""

    def __init__(self):
        self.packages = self.detections = self.errors = self.incomplete = 0

    def add(self, line):
        record = json.loads(line)
        self.packages += 1
        if "error" in record:
            self.errors += 1
            return
        if record.get("detected"):
            self.detections += 1
        analysis = record.get("analysis") or {}
        if analysis.get("complete") is False:
            self.incomplete += 1

    def exit_status(self, fail_incomplete):
        """The tool's rule: an error (or, with --fail-incomplete, an incomplete analysis) wins
        over a detection."""
        if self.errors or (fail_incomplete and self.incomplete):
            return EXIT_ERROR
        return EXIT_DETECTED if self.detections else EXIT_CLEAN


class Events:
    """What went wrong with the cluster during a run, said on standard error and counted in the
    summary: workers lost, batches Dask ran again, batches scanned package by package after their
    run failed, batches that failed as a whole (Dask gave up on them: their packages get error
    lines)."""

    def __init__(self, client):
        self.client = client
        self.known = self._workers()
        self.lost = set()
        self.retried = self.split = self.failed = 0

    def _workers(self):
        return {address: info.get("name", address)
                for address, info in self.client.scheduler_info()["workers"].items()}

    def check_workers(self):
        current = self._workers()
        for address, name in sorted(self.known.items()):
            if address not in current and address not in self.lost:
                self.lost.add(address)
                say("worker %s (%s) was lost" % (name, address))
        self.known.update(current)

    def batch_done(self, label, size, result):
        """`result`: what the task returned, or None when the batch failed as a whole."""
        if result is None:
            self.failed += 1
        elif result["split"]:
            self.split += 1
        for note in result["notes"] if result else []:
            say("batch %d (%d packages): %s" % (label, size, note))

    def count_retries(self, run_id, sizes):
        """Batches started more than once, from the start events of this run (`sizes`: the
        packages of each batch, by label)."""
        starts = {}
        for _, event in self.client.get_events(tasks.BATCH_TOPIC):
            if isinstance(event, dict) and event.get("run") == run_id:
                starts.setdefault(event["batch"], []).append(event.get("worker"))
        for label, workers in sorted(starts.items()):
            if len(workers) > 1:
                self.retried += 1
                say("batch %d (%d packages) ran %d times, on %s" % (
                    label, sizes[label], len(workers), ", ".join(map(str, workers))))


def say(text):
    print("amscan-cluster: " + text, file=sys.stderr, flush=True)


class Progress:
    def __init__(self, total, enabled):
        self.total, self.enabled = total, enabled and sys.stderr.isatty()
        self.start = self.last = time.monotonic()

    def show(self, done, force=False):
        now = time.monotonic()
        if not self.enabled or (not force and now - self.last < 0.5):
            return
        self.last = now
        rate = done / (now - self.start) if now > self.start else 0.0
        sys.stderr.write("\r\033[K%d/%d packages, %.1f per second" % (done, self.total, rate))
        sys.stderr.flush()

    def end(self):
        if self.enabled:
            sys.stderr.write("\r\033[K")
            sys.stderr.flush()


def same_file(args):
    return bool(args.resume and args.output
                and os.path.abspath(args.resume) == os.path.abspath(args.output))


def read_previous(args, tally):
    """The previous output named by --resume (an empty one when there is none), its kept lines
    counted in `tally`, and None or, resuming onto the same file, a private temporary file beside
    it holding a copy of the kept lines, which open_output puts in its place."""
    if not args.resume or not os.path.exists(args.resume):
        return worklist.Previous(), None
    copy = rewritten = None
    if same_file(args):
        fd, rewritten = tempfile.mkstemp(dir=os.path.dirname(os.path.abspath(args.output)),
                                         prefix=".amscan-cluster-")
        copy = os.fdopen(fd, "w", encoding="utf-8", errors="surrogateescape")

    def keep(line):
        tally.add(line)
        if copy is not None:
            copy.write(line + "\n")

    try:
        with open(args.resume, "rb") as f:
            previous = worklist.read_previous(f, keep)
    except BaseException:
        if rewritten is not None:
            os.unlink(rewritten)
        raise
    finally:
        if copy is not None:
            copy.close()
    if previous.torn:
        say("%s: %d line(s) cut short or not JSON dropped" % (args.resume, previous.torn))
    if previous.errors:
        say("%s: %d package(s) with an error scanned again" % (args.resume, previous.errors))
    return previous, rewritten


def open_output(args, rewritten):
    """The output stream. Resuming onto the same file replaces it first with `rewritten`, the
    copy of its kept result lines, so that it ends on a whole line and holds no package twice
    and no summary but the one to come."""
    if not args.output:
        return sys.stdout
    if rewritten is None:
        return open(args.output, "w", encoding="utf-8", errors="surrogateescape")
    shutil.copymode(args.output, rewritten)
    os.replace(rewritten, args.output)
    return open(args.output, "a", encoding="utf-8", errors="surrogateescape")


def read_paths(args, previous):
    """The packages to scan, and the set of those the client's walk saw as regular files."""
    streams = []
    for name in args.files_from:
        streams.append(sys.stdin if name == "-" else open(name, encoding="utf-8",
                                                          errors="surrogateescape"))
    walked = set()
    paths = worklist.collect(args.paths, streams, args.nul, walked)
    return [p for p in paths if p not in previous.paths], walked


def connect(args):
    from distributed import Client

    client = Client(args.scheduler, timeout=args.wait_workers)
    client.wait_for_workers(1, timeout=args.wait_workers)
    return client


def ship_database(client, args):
    """The database argument of every batch, after checking on every worker that it loads.
    Returns (database, digest) or None when a worker cannot load it."""
    if args.shared_db:
        database, digest = os.path.abspath(args.db), None
    else:
        with open(args.db, "rb") as f:
            data = f.read()
        digest = hashlib.sha256(data).hexdigest()
        [database] = client.scatter([data], broadcast=True, hash=False)
    workers = list(client.scheduler_info()["workers"])
    checks = {
        w: client.submit(tasks.check_database, args.amscan, database, digest,
                         args.tool_arg if args.service else (), args.service, pure=False,
                         workers=[w], allow_other_workers=False)
        for w in workers
    }
    checks = {w: f.result() for w, f in checks.items()}
    failed = {w: text for w, (ok, text) in checks.items() if not ok}
    for worker, text in sorted(failed.items()):
        say("worker %s cannot use the database: %s" % (worker, text))
    return None if failed else (database, digest)


def batch_jobs(client):
    """`--jobs` of each amscan run: when every worker offers the resource "amscan" (one slot:
    one batch at a time per worker), a batch uses all the worker's threads; otherwise Dask runs
    as many batches as a worker has threads and each uses one."""
    workers = client.scheduler_info()["workers"].values()
    if workers and all("amscan" in w.get("resources", {}) for w in workers):
        return 0, {"amscan": 1}
    return 1, None


def run(args):
    tally = Tally()
    previous, rewritten = read_previous(args, tally)
    try:
        return run_resumed(args, tally, previous, rewritten)
    finally:
        if rewritten is not None and os.path.exists(rewritten):
            os.unlink(rewritten)  # the run ended before the output was opened


def run_resumed(args, tally, previous, rewritten):
    """The run after the previous output (if any) is read into `tally` and `previous`."""
    paths, walked = read_paths(args, previous)
    sizes = worklist.sizes_of(paths)
    batches = worklist.batches(paths, sizes, args.batch_bytes, args.batch_packages)
    start = time.monotonic()
    client = connect(args)
    try:
        shipped = ship_database(client, args)
        if shipped is None:
            return EXIT_ERROR
        out = open_output(args, rewritten)
        events = Events(client)
        cores = sum(w["nthreads"] for w in client.scheduler_info()["workers"].values())
        scanned = scan(client, args, shipped, batches, walked, out, tally, events)
        events.check_workers()
        events.count_retries(scanned["run"], [len(b) for b in batches])
        elapsed = time.monotonic() - start
        summary = {
            "packages": tally.packages,
            "detections": tally.detections,
            "errors": tally.errors,
            "incomplete": tally.incomplete,
            "elapsedSeconds": round(elapsed, 3),
            "bytes": sum(sizes),
            "packagesPerSecond": round(scanned["packages"] / elapsed, 2) if elapsed > 0 else 0,
            "packagesPerCoreSecond": round(scanned["packages"] / elapsed / max(1, cores), 3)
            if elapsed > 0 else 0,
            "cores": cores,
            "batches": len(batches),
            "batchesRetried": events.retried,
            "batchesSplit": events.split,
            "batchesFailed": events.failed,
            "workersLost": len(events.lost),
        }
        if args.resume:
            summary["resumed"] = previous.kept
        out.write(json.dumps({"schema": 2, "summary": summary}) + "\n")
        out.flush()
        if out is not sys.stdout:
            out.close()
    finally:
        client.close()
    return tally.exit_status(args.fail_incomplete)


def scan(client, args, shipped, batches, walked, out, tally, events):
    """Submits every batch and writes the lines of each as it completes; `walked`, the paths the
    walk saw as regular files, are refused by the worker if they have become links. Returns the
    run's identity (in the batches' start events) and the number of packages scanned."""
    from distributed import as_completed

    database, digest = shipped
    jobs, resources = batch_jobs(client)
    run_id = uuid.uuid4().hex
    timeouts = (args.batch_timeout, args.package_timeout)
    futures = [
        client.submit(tasks.scan_batch, args.amscan, database, batch, timeouts, jobs,
                      args.tool_arg, digest, {"run": run_id, "batch": label}, pure=False,
                      resources=resources, walked=[p for p in batch if p in walked],
                      service=args.service)
        for label, batch in enumerate(batches)
    ]
    label_of = {f.key: label for label, f in enumerate(futures)}
    progress = Progress(sum(map(len, batches)), not args.no_progress)
    written = set()
    for future in as_completed(futures):
        label = label_of[future.key]
        batch = batches[label]
        events.check_workers()
        if future.status == "finished":
            result = future.result()
            lines = result["lines"]
        else:
            result, reason = None, "batch failed: %r" % (future.exception(),)
            lines = [tasks.error_line(p, reason) for p in batch]
            say("batch %d (%d packages): %s" % (label, len(batch), reason))
        events.batch_done(label, len(batch), result)
        for path, line in zip(batch, lines):
            if path in written:
                continue
            written.add(path)
            out.write(line + "\n")
            tally.add(line)
        out.flush()
        progress.show(len(written))
        future.release()
    progress.end()
    return {"run": run_id, "packages": len(written)}


def main(argv=None):
    signal.signal(signal.SIGPIPE, signal.SIG_DFL)
    args = parse_args(sys.argv[1:] if argv is None else argv)
    try:
        return run(args)
    except KeyboardInterrupt:
        print("\namscan-cluster: interrupted", file=sys.stderr)
        return 130
    except (OSError, TimeoutError) as e:
        print("amscan-cluster: %s" % e, file=sys.stderr)
        return EXIT_ERROR

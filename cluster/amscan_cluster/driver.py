"""amscan-cluster: scans a list of packages with `amscan` on the workers of a Dask cluster.

The client builds the list and the batches, ships the database to every worker once, checks that
each worker loads it, then streams one JSON line per package to one output as batches complete
(in the order batches finish, not in list order), and a summary line at the end. A batch's lines
are written only once the whole batch is done, so a worker lost mid-batch costs a re-run of that
batch elsewhere and never a package reported twice or not at all.
"""

import argparse
import hashlib
import json
import os
import shutil
import signal
import sys
import time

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
                   help="a previous run's output: packages it reports are skipped; when it is "
                   "also --output, new lines are appended to it")
    p.add_argument("--amscan", default=shutil.which("amscan") or "amscan",
                   help="the amscan tool on the workers (default: amscan on PATH)")
    p.add_argument("--batch-bytes", type=int, default=256 << 20,
                   help="bytes of packages per batch (default 256 MiB)")
    p.add_argument("--batch-packages", type=int, default=500,
                   help="most packages per batch (default 500)")
    p.add_argument("--batch-timeout", type=float, default=600,
                   help="seconds one amscan run may take before its batch is split (default 600)")
    p.add_argument("--tool-arg", action="append", default=[], metavar="ARG",
                   help="an extra argument of `amscan scan` (repeatable), e.g. --strict-formats")
    p.add_argument("--wait-workers", type=float, default=60,
                   help="seconds to wait for the first worker (default 60)")
    p.add_argument("--fail-incomplete", action="store_true",
                   help="exit with 2 when a package was not fully analysed")
    p.add_argument("--no-progress", action="store_true", help="no progress line on stderr")
    return p.parse_args(argv)


class Tally:
    """The counts of the summary, from the lines written."""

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


def open_output(args):
    if not args.output:
        return sys.stdout
    same = args.resume and os.path.abspath(args.resume) == os.path.abspath(args.output)
    out = open(args.output, "a" if same else "w", encoding="utf-8")
    if same and out.tell() > 0:
        with open(args.output, "rb") as previous:
            previous.seek(-1, os.SEEK_END)
            if previous.read(1) != b"\n":
                out.write("\n")  # a line cut short by an interrupted run stays on its own
    return out


def read_paths(args):
    streams = []
    for name in args.files_from:
        streams.append(sys.stdin if name == "-" else open(name, encoding="utf-8",
                                                          errors="surrogateescape"))
    paths = worklist.collect(args.paths, streams, args.nul)
    if args.resume and os.path.exists(args.resume):
        with open(args.resume, encoding="utf-8", errors="replace") as previous:
            done = worklist.reported_paths(previous)
        paths = [p for p in paths if p not in done]
    return paths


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
        w: client.submit(tasks.check_database, args.amscan, database, digest, pure=False,
                         workers=[w], allow_other_workers=False)
        for w in workers
    }
    checks = {w: f.result() for w, f in checks.items()}
    failed = {w: text for w, (ok, text) in checks.items() if not ok}
    for worker, text in sorted(failed.items()):
        print("amscan-cluster: worker %s cannot use the database: %s" % (worker, text),
              file=sys.stderr)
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
    from distributed import as_completed

    paths = read_paths(args)
    sizes = worklist.sizes_of(paths)
    batches = worklist.batches(paths, sizes, args.batch_bytes, args.batch_packages)
    start = time.monotonic()
    client = connect(args)
    try:
        shipped = ship_database(client, args)
        if shipped is None:
            return EXIT_ERROR
        database, digest = shipped
        jobs, resources = batch_jobs(client)
        cores = sum(w["nthreads"] for w in client.scheduler_info()["workers"].values())
        futures = [
            client.submit(tasks.scan_batch, args.amscan, database, batch, args.batch_timeout,
                          jobs, args.tool_arg, digest, pure=False, resources=resources)
            for batch in batches
        ]
        batch_of = {f.key: b for f, b in zip(futures, batches)}
        out = open_output(args)
        tally, progress = Tally(), Progress(len(paths), not args.no_progress)
        written = set()
        for future in as_completed(futures):
            batch = batch_of[future.key]
            if future.status == "finished":
                lines = future.result()
            else:
                reason = "batch failed: %r" % (future.exception(),)
                lines = [tasks.error_line(p, reason) for p in batch]
            for path, line in zip(batch, lines):
                if path in written:
                    continue
                written.add(path)
                out.write(line + "\n")
                tally.add(line)
            out.flush()
            progress.show(tally.packages)
            future.release()
        progress.end()
        wall = time.monotonic() - start
        summary = {
            "packages": tally.packages,
            "detections": tally.detections,
            "errors": tally.errors,
            "incomplete": tally.incomplete,
            "bytes": sum(sizes),
            "wallSeconds": round(wall, 3),
            "packagesPerSecond": round(tally.packages / wall, 2) if wall > 0 else 0,
            "packagesPerCoreSecond": round(tally.packages / wall / max(1, cores), 3)
            if wall > 0 else 0,
            "cores": cores,
            "batches": len(batches),
        }
        out.write(json.dumps({"schema": 2, "summary": summary}) + "\n")
        out.flush()
        if out is not sys.stdout:
            out.close()
    finally:
        client.close()
    if tally.errors or (args.fail_incomplete and tally.incomplete):
        return EXIT_ERROR
    return EXIT_DETECTED if tally.detections else EXIT_CLEAN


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

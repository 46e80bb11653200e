"""The client's side of a run: which packages to scan, in which batches, and what is done already.

Runs on the client only; nothing here touches the cluster.
"""

import json
import os

from amscan_cluster.tasks import path_from_json

# Suffixes of the files a directory walk takes as packages (any letter case).
PACKAGE_SUFFIXES = (".apk", ".apks", ".xapk")


def read_list(stream, nul_separated=False):
    """Paths from a list: one per line, or NUL separated. Empty entries are skipped."""
    data = stream.read()
    separator = "\0" if nul_separated else "\n"
    return [p.rstrip("\r") if not nul_separated else p for p in data.split(separator) if p.strip()]


def absolute(path):
    """`path` from the client's working directory, so that every worker finds it whatever its own
    directory is, and so that a file named "-" cannot be taken for the standard input. Only "."
    and repeated slashes are removed: ".." stays, as through a symbolic link it names another
    directory than the lexical parent."""
    if not os.path.isabs(path):
        path = os.path.join(os.getcwd(), path)
    parts = [part for part in path.split("/") if part not in ("", ".")]
    return "/" + "/".join(parts)


def walk(directory):
    """Every package file under `directory`, sorted. Symbolic links to directories are not
    followed (a loop cannot make the walk endless); links to files are taken as they point."""
    found = []
    for root, dirs, files in os.walk(directory, followlinks=False):
        dirs.sort()
        for name in sorted(files):
            if name.lower().endswith(PACKAGE_SUFFIXES):
                found.append(os.path.join(root, name))
    return found


def collect(paths, list_streams=(), nul_separated=False, walked=None):
    """The packages to scan as absolute paths, in order and without repeats: each list read, then
    each path given (a directory is walked on the client). The files the walk saw as regular
    files, not links, are added to the set `walked` when one is given."""
    ordered = []
    for stream in list_streams:
        ordered.extend(absolute(p) for p in read_list(stream, nul_separated))
    for path in map(absolute, paths):
        if not os.path.isdir(path):
            ordered.append(path)
            continue
        found = walk(path)
        if walked is not None:
            walked.update(p for p in found if not os.path.islink(p))
        ordered.extend(found)
    seen = set()
    unique = []
    for path in ordered:
        if path not in seen:
            seen.add(path)
            unique.append(path)
    return unique


def sizes_of(paths):
    """The size of each package in bytes; 0 for one that cannot be read (the scan reports it)."""
    out = []
    for path in paths:
        try:
            out.append(os.stat(path).st_size)
        except OSError:
            out.append(0)
    return out


def batches(paths, sizes, target_bytes, max_count):
    """Splits the list into batches of about `target_bytes` and at most `max_count` packages, so
    that one batch is a few seconds of one worker whatever the sizes of the packages."""
    out = []
    current = []
    current_bytes = 0
    for path, size in zip(paths, sizes):
        if current and (current_bytes + size > target_bytes or len(current) >= max_count):
            out.append(current)
            current, current_bytes = [], 0
        current.append(path)
        current_bytes += size
    if current:
        out.append(current)
    return out


class Previous:
    """What a previous run's output holds for a resumed run: `paths`, the packages of the result
    lines kept (the first for each path; they are not scanned again), `kept`, how many, and what
    is dropped: `torn`, a last line an interrupted run cut short (or any line that is not a JSON
    object), `errors`, error lines (their packages are scanned again); old summary lines are
    dropped too (a summary of the whole output follows the new lines)."""

    def __init__(self):
        self.paths = set()
        self.kept = self.torn = self.errors = 0


def read_previous(stream, keep):
    """A previous run's output from a binary stream, one line at a time; `keep` is called with
    each result line kept (decoded with surrogateescape, so that whatever the file holds can be
    written back as it was)."""
    previous = Previous()
    for raw in stream:
        line = raw.decode("utf-8", "surrogateescape").rstrip("\r\n")
        if not line.strip():
            continue
        try:
            record = json.loads(line)
        except ValueError:
            record = None
        if not isinstance(record, dict):
            previous.torn += 1
            continue
        path = path_from_json(record.get("path"))
        if path is None or path in previous.paths:
            continue
        if "error" in record:
            previous.errors += 1
            continue
        previous.paths.add(path)
        previous.kept += 1
        keep(line)
    return previous

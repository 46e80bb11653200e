"""The driver against a real Dask cluster of processes on 127.0.0.1.

Run as: python3 test_cluster.py AMSCAN DEMO_WRITER SAMPLES_DIR
(CTest passes the built tool, the demo package writer and samples/.)
"""

import io
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.dirname(HERE))

from amscan_cluster import tasks, worklist  # noqa: E402
from amscan_cluster.local import LocalCluster  # noqa: E402

DRIVER = os.path.join(os.path.dirname(HERE), "amscan-cluster")
AMSCAN = DEMO_WRITER = SAMPLES = None

# A stand-in for a tool that misbehaves on some packages: it runs the real tool, but a list naming
# "hang" never finishes, one naming "crash" dies by SIGSEGV, and with SLOW set every run first
# sleeps, so that a worker can be killed in the middle of a run (the settings are the workers'
# environment: the tool runs there). With RUNS set, each scan appends
# its list (names separated by spaces) as one line to that file.
MISBEHAVING_TOOL = r"""#!/usr/bin/python3
import os, signal, subprocess, sys, time
listing = sys.stdin.buffer.read() if "--files-from" in sys.argv else b""
if os.environ.get("RUNS") and "--files-from" in sys.argv:
    with open(os.environ["RUNS"], "ab") as log:
        log.write(b" ".join(os.path.basename(p) for p in listing.split(b"\0") if p) + b"\n")
if os.environ.get("SLOW"):
    time.sleep(float(os.environ["SLOW"]))
if b"hang" in listing:
    time.sleep(3600)
if b"crash" in listing:
    os.kill(os.getpid(), signal.SIGSEGV)
done = subprocess.run([%r] + sys.argv[1:], input=listing)
sys.exit(done.returncode)
"""


def make_corpus(directory, copies):
    """The three demo packages under `copies` names each, and a file that is not a package."""
    source = os.path.join(directory, "source")
    os.makedirs(source)
    subprocess.run([DEMO_WRITER, os.path.join(SAMPLES, "demo-signer.pem"), source], check=True,
                   stdout=subprocess.DEVNULL)
    packages = os.path.join(directory, "packages")
    os.makedirs(packages)
    for i in range(copies):
        for name in sorted(os.listdir(source)):
            shutil.copy(os.path.join(source, name), os.path.join(packages, "p%04d-%s" % (i, name)))
    with open(os.path.join(packages, "not-a-package.apk"), "wb") as f:
        f.write(b"\x00" * 300)
    return packages


def children(pid):
    """The pids of the processes `pid` started."""
    found = []
    for task in os.listdir("/proc/%d/task" % pid):
        with open("/proc/%d/task/%s/children" % (pid, task)) as f:
            found += f.read().split()
    return found


def read_lines(path):
    with open(path) as f:
        records = [json.loads(line) for line in f]
    results = [r for r in records if "summary" not in r]
    summaries = [r["summary"] for r in records if "summary" in r]
    return results, summaries


class WorklistTest(unittest.TestCase):
    def test_paths_are_made_absolute_without_resolving_dot_dot(self):
        cwd = os.getcwd().rstrip("/")
        cases = [("a/b.apk", cwd + "/a/b.apk"), ("-", cwd + "/-"), ("./-", cwd + "/-"),
                 ("/x//y/./z.apk", "/x/y/z.apk"), ("../a.apk", cwd + "/../a.apk"),
                 ("/-", "/-")]
        for given, wanted in cases:
            self.assertEqual(worklist.absolute(given), wanted, given)

    def test_a_walked_file_swapped_for_a_link_is_refused(self):
        with tempfile.TemporaryDirectory() as top:
            tree = os.path.join(top, "tree")
            os.mkdir(tree)
            package = os.path.join(tree, "a.apk")
            named = os.path.join(top, "named.apk")
            outside = os.path.join(top, "outside")
            for path in (package, named, outside):
                with open(path, "w") as f:
                    f.write("x")
            walked = set()
            self.assertEqual(worklist.collect([tree, named], walked=walked), [package, named])
            self.assertEqual(walked, {package})
            self.assertIsNone(tasks.refusal(package, True))
            os.unlink(package)
            os.symlink(outside, package)  # after the walk, before the worker
            self.assertEqual(tasks.refusal(package, True),
                             "a symbolic link since the directory walk")
            # A link the user names is taken as it points.
            os.unlink(named)
            os.symlink(outside, named)
            self.assertIsNone(tasks.refusal(named, False))

    def test_a_previous_output_keeps_its_results_only(self):
        ok = '{"schema":2,"path":"/a.apk","detected":true}'
        cases = [  # (file, kept lines, torn, errors)
            (ok + "\n", [ok], 0, 0),
            (ok, [ok], 0, 0),  # whole, only its newline is missing
            (ok + '\n{"schema":2,"pa', [ok], 1, 0),
            ('{"path":"/a.apk","error":"x"}\n' + ok + "\n", [ok], 0, 1),
            (ok + '\n{"path":"/a.apk","error":"x"}\n', [ok], 0, 0),  # reported already
            ('{"schema":2,"summary":{"packages":1}}\n' + ok + "\n" + ok + "\n", [ok], 0, 0),
            ('{"path":"cut sh\n12\n' + ok + "\r\n", [ok], 2, 0),
        ]
        for text, lines, torn, errors in cases:
            kept = []
            previous = worklist.read_previous(io.BytesIO(text.encode()), kept.append)
            self.assertEqual((kept, previous.kept, previous.torn, previous.errors),
                             (lines, len(lines), torn, errors), text)
            self.assertEqual(previous.paths, {"/a.apk"})


class ClusterDriverTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="amscan-cluster-test-")
        cls.packages = make_corpus(cls.work, 60)
        cls.database = os.path.join(cls.work, "demo.amf")
        subprocess.run([AMSCAN, "db", "create", cls.database,
                        os.path.join(SAMPLES, "demo-rules.json")], check=True,
                       stdout=subprocess.DEVNULL)
        cls.tool = os.path.join(cls.work, "misbehaving-amscan")
        with open(cls.tool, "w") as f:
            f.write(MISBEHAVING_TOOL % AMSCAN)
        os.chmod(cls.tool, 0o755)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def drive(self, cluster, *extra, output="out.jsonl", wait=True, cwd=None):
        output = os.path.join(self.work, output)
        command = [DRIVER, "--scheduler", cluster.address, "--db", self.database,
                   "--amscan", AMSCAN, "--output", output, "--no-progress", *extra]
        process = subprocess.Popen(command, stderr=subprocess.PIPE, cwd=cwd)
        if not wait:
            return process, output
        _, err = process.communicate(timeout=600)
        return process.returncode, output, err.decode()

    def plain_scan(self, directory=None):
        done = subprocess.run([AMSCAN, "scan", "--db", self.database, "--json",
                               directory or self.packages], capture_output=True)
        results = [json.loads(line) for line in done.stdout.splitlines()]
        return {r["path"]: r for r in results if "summary" not in r}

    def tool_summary_keys(self):
        done = subprocess.run([AMSCAN, "scan", "--db", self.database, "--json", self.packages],
                              capture_output=True)
        return set(json.loads(done.stdout.splitlines()[-1])["summary"])

    def small_corpus(self, name, names):
        """A directory of copies of the demo packages: `names` maps each new name to a demo one."""
        corpus = os.path.join(self.work, name)
        os.makedirs(corpus)
        for new, old in names.items():
            shutil.copy(os.path.join(self.packages, "p0000-" + old), os.path.join(corpus, new))
        return corpus

    def assert_each_once(self, results, expected_paths):
        paths = [r["path"] for r in results]
        self.assertEqual(len(paths), len(set(paths)), "a package reported twice")
        self.assertEqual(set(paths), set(expected_paths))

    def test_every_package_once_with_the_plain_scan_result(self):
        expected = self.plain_scan()
        with LocalCluster(workers=3, directory=os.path.join(self.work, "c1")) as cluster:
            status, output, err = self.drive(cluster, "--batch-packages", "16", self.packages)
        results, summaries = read_lines(output)
        self.assert_each_once(results, expected)
        for record in results:
            self.assertEqual(record, expected[record["path"]])
        self.assertEqual(status, 2, err)  # the file that is not a package is an error
        self.assertEqual(summaries[-1]["packages"], len(expected))
        self.assertEqual(summaries[-1]["detections"], 120)
        self.assertLessEqual(self.tool_summary_keys(), set(summaries[-1]))
        self.assertNotIn("wallSeconds", summaries[-1])
        for key in ("batchesRetried", "batchesSplit", "batchesFailed", "workersLost"):
            self.assertEqual(summaries[-1][key], 0)

    def test_the_service_mode_loads_the_database_once_per_worker_and_gives_the_plain_results(self):
        expected = self.plain_scan()
        directory = os.path.join(self.work, "c-service")
        with LocalCluster(workers=2, threads=2, directory=directory) as cluster:
            status, output, err = self.drive(cluster, "--service", "--batch-packages", "16",
                                             self.packages)
            services = [int(pid) for w in cluster.workers for pid in self.services_of(w.pid)]
            self.assertEqual(len(services), 2, "one service per worker")
            # Read while the workers run: a worker removes its directory when it ends.
            logs = []
            for top, _, names in os.walk(directory):
                for name in names:
                    if name.startswith("amscan-serve-"):
                        with open(os.path.join(top, name)) as f:
                            logs.append(f.read())
        results, summaries = read_lines(output)
        self.assert_each_once(results, expected)
        self.assertEqual(status, 2, err)
        self.assertEqual(summaries[-1]["detections"], 120)
        self.assertGreater(summaries[-1]["batches"], 2 * 2)  # several batches on each worker
        for record in results:
            plain = expected[record["path"]]
            # The service's analysis object is its own; the rest is the plain scan's.
            for key in ("error", "request", "detected", "verdict"):
                self.assertEqual(record.get(key), plain.get(key), (record["path"], key))
            if "analysis" in plain:
                self.assertEqual(record["analysis"]["complete"], plain["analysis"]["complete"])
        self.assertEqual(len(logs), 2, logs)
        for text in logs:
            self.assertEqual(text.count(" loaded "), 1, text)
            self.assertGreater(text.count(" scan peer="), 0, text)
        # The services end with their workers (draining first).
        deadline = time.monotonic() + 60
        while time.monotonic() < deadline and not all(map(self.is_gone, services)):
            time.sleep(0.05)
        self.assertTrue(all(map(self.is_gone, services)), services)

    @staticmethod
    def services_of(pid):
        """The `amscan serve` processes under the worker `pid`."""
        found = []
        for child in children(pid):
            for grandchild in children(int(child)):
                with open("/proc/%s/cmdline" % grandchild, "rb") as f:
                    if b"\0serve\0" in f.read():
                        found.append(grandchild)
        return found

    @staticmethod
    def is_gone(pid):
        try:
            with open("/proc/%d/stat" % pid) as f:
                return f.read().rsplit(")", 1)[1].split()[0] == "Z"
        except OSError:
            return True

    def test_a_killed_worker_loses_no_package_and_is_reported(self):
        expected = self.plain_scan()
        with LocalCluster(workers=3, directory=os.path.join(self.work, "c2"),
                          env={"SLOW": "0.5"}) as cluster:
            process, output = self.drive(cluster, "--amscan", self.tool, "--batch-packages", "16",
                                         self.packages, wait=False)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not self._has_lines(output):
                time.sleep(0.05)
            # Killed in the middle of a batch: while its run of the tool sleeps.
            while time.monotonic() < deadline and not children(cluster.workers[1].pid):
                time.sleep(0.02)
            time.sleep(0.1)
            cluster.kill_worker(1)
            _, err = process.communicate(timeout=600)
        results, summaries = read_lines(output)
        self.assert_each_once(results, expected)
        self.assertEqual(process.returncode, 2, err.decode())
        self.assertEqual(summaries[-1]["workersLost"], 1)
        self.assertEqual(summaries[-1]["batchesRetried"], 1)
        self.assertEqual(summaries[-1]["batchesSplit"], 0)
        self.assertRegex(err.decode(), r"worker w1 \(tcp://127.0.0.1:\d+\) was lost")
        self.assertRegex(err.decode(), r"batch \d+ \(\d+ packages\) ran 2 times, on tcp:")

    @staticmethod
    def _has_lines(path):
        return os.path.exists(path) and os.path.getsize(path) > 0

    def test_a_package_that_hangs_or_crashes_is_isolated_in_one_step(self):
        names = ["a.apk", "hang.apk", "b.apk", "crash.apk", "c.apk"]
        corpus = self.small_corpus("bad", {name: "notes.apk" for name in names})
        runs = os.path.join(self.work, "bad-runs.txt")
        with LocalCluster(workers=2, directory=os.path.join(self.work, "c3"),
                          env={"RUNS": runs}) as cluster:
            status, output, err = self.drive(cluster, "--amscan", self.tool, "--batch-timeout",
                                             "3", "--package-timeout", "1", corpus,
                                             output="bad.jsonl")
        results, summaries = read_lines(output)
        by_name = {os.path.basename(r["path"]): r for r in results}
        self.assertEqual(sorted(by_name), sorted(names))
        self.assertIn("did not finish within 1 s", by_name["hang.apk"]["error"])
        self.assertIn("signal 11", by_name["crash.apk"]["error"])
        for name in ("a.apk", "b.apk", "c.apk"):
            self.assertNotIn("error", by_name[name])
        self.assertEqual(status, 2, err)
        # The run over the batch, then one run per package: no halving.
        with open(runs) as f:
            lists = sorted(f.read().split("\n")[:-1])
        self.assertEqual(lists, sorted([" ".join(sorted(names))] + names))
        self.assertEqual(summaries[-1]["batchesSplit"], 1)
        self.assertIn("batch 0 (5 packages): amscan did not finish within 3 s; 5 of 5 packages "
                      "scanned one by one", err)

    def test_a_fifo_or_device_is_refused_before_any_run(self):
        corpus = self.small_corpus("fifo", {"a.apk": "notes.apk", "b.apk": "flashlight.apk"})
        os.mkfifo(os.path.join(corpus, "fifo.apk"))
        os.symlink("/dev/zero", os.path.join(corpus, "device.apk"))
        runs = os.path.join(self.work, "fifo-runs.txt")
        with LocalCluster(workers=1, directory=os.path.join(self.work, "c7"),
                          env={"RUNS": runs}) as cluster:
            status, output, err = self.drive(cluster, "--amscan", self.tool, corpus,
                                             output="fifo.jsonl")
        results, summaries = read_lines(output)
        by_name = {os.path.basename(r["path"]): r for r in results}
        self.assertEqual(by_name["fifo.apk"]["error"], "not a regular file: a FIFO")
        self.assertEqual(by_name["device.apk"]["error"], "not a regular file: a character device")
        self.assertTrue(by_name["b.apk"]["detected"])
        self.assertFalse(by_name["a.apk"]["detected"])
        self.assertEqual(status, 2, err)
        with open(runs) as f:
            self.assertEqual(f.read(), "a.apk b.apk\n")
        self.assertEqual(summaries[-1]["batchesSplit"], 0)

    def test_relative_paths_and_a_file_named_dash_are_files_on_every_worker(self):
        corpus = self.small_corpus("relative", {"-": "flashlight.apk", "x.apk": "notes.apk"})
        os.makedirs(os.path.join(corpus, "sub"))
        shutil.copy(os.path.join(corpus, "x.apk"), os.path.join(corpus, "sub", "y.apk"))
        listing = os.path.join(corpus, "list.txt")
        with open(listing, "w") as f:
            f.write("-\n./x.apk\n")
        expected = {os.path.join(corpus, "-"): True, os.path.join(corpus, "x.apk"): False,
                    os.path.join(corpus, "sub", "y.apk"): False}
        with LocalCluster(workers=2, directory=os.path.join(self.work, "c8")) as cluster:
            status, output, err = self.drive(cluster, "--files-from", "list.txt", "sub",
                                             output="relative.jsonl", cwd=corpus)
        results, _ = read_lines(output)
        self.assertEqual({r["path"]: r.get("detected") for r in results}, expected, err)
        self.assertEqual(status, 1, err)

    def test_a_database_no_worker_can_load_stops_the_run_before_any_scan(self):
        broken = os.path.join(self.work, "broken.amf")
        with open(broken, "wb") as f:
            f.write(b"AMF\x00" + b"\x01" * 60)
        with LocalCluster(workers=2, directory=os.path.join(self.work, "c4")) as cluster:
            output = os.path.join(self.work, "broken.jsonl")
            done = subprocess.run([DRIVER, "--scheduler", cluster.address, "--db", broken,
                                   "--amscan", AMSCAN, "--output", output, self.packages],
                                  capture_output=True, timeout=300)
        self.assertEqual(done.returncode, 2)
        self.assertIn(b"cannot use the database", done.stderr)
        self.assertFalse(os.path.exists(output) and os.path.getsize(output) > 0)

    def test_resume_skips_what_the_previous_output_reports(self):
        expected = self.plain_scan()
        previous = os.path.join(self.work, "resume.jsonl")
        kept = sorted(expected)[:50]
        with open(previous, "w") as f:
            for path in kept:
                f.write(json.dumps(expected[path]) + "\n")
            f.write('{"path": "cut sh')  # the last line of an interrupted run
        with LocalCluster(workers=2, directory=os.path.join(self.work, "c5")) as cluster:
            status, _, err = self.drive(cluster, "--amscan", AMSCAN, "--resume", previous,
                                        self.packages, output="resume.jsonl")
        self.assertEqual(status, 2, err)  # the error reported before is scanned again, and is one
        results, summaries = read_lines(previous)  # every line is JSON: the torn one is gone
        self.assert_each_once(results, expected)
        self.assertEqual(len(summaries), 1)
        self.assertEqual(summaries[0]["packages"], len(expected))
        self.assertEqual(summaries[0]["errors"], 1)
        self.assertEqual(summaries[0]["resumed"], 49)

    def test_resume_retries_errors_and_counts_the_whole_output(self):
        corpus = self.small_corpus("resume-small", {"clean.apk": "notes.apk",
                                                    "failed.apk": "notes.apk",
                                                    "detected.apk": "wallpaper.apk"})
        expected = self.plain_scan(corpus)
        detected, failed = (os.path.join(corpus, n) for n in ("detected.apk", "failed.apk"))
        before = [json.dumps(expected[detected]),
                  json.dumps({"schema": 2, "path": failed, "error": "batch failed: lost"}),
                  json.dumps({"schema": 2, "summary": {"packages": 2, "detections": 1}})]
        cases = [  # (previous output, torn tail, resumed onto the same file)
            ("same.jsonl", '{"schema":2,"path":"%s","requ' % failed, True),
            ("other.jsonl", "", False),
        ]
        with LocalCluster(workers=1, directory=os.path.join(self.work, "c9")) as cluster:
            for name, torn, same in cases:
                previous = os.path.join(self.work, name)
                with open(previous, "w") as f:
                    f.write("\n".join(before) + "\n" + torn)
                output = name if same else "other-out.jsonl"
                status, output, err = self.drive(cluster, "--resume", previous, corpus,
                                                 output=output)
                self.assertEqual(status, 1, err)  # the detection from before
                self.assertIn("1 package(s) with an error scanned again", err)
                self.assertEqual("cut short" in err, bool(torn), err)
                results, summaries = read_lines(output)
                new = [expected[os.path.join(corpus, n)] for n in ("clean.apk", "failed.apk")]
                want = [expected[detected]] + new if same else new
                self.assertEqual(sorted(results, key=lambda r: r["path"]),
                                 sorted(want, key=lambda r: r["path"]))
                self.assertEqual(len(summaries), 1)
                whole = {k: summaries[0][k] for k in ("packages", "detections", "errors",
                                                      "incomplete", "resumed")}
                self.assertEqual(whole, {"packages": 3, "detections": 1, "errors": 0,
                                         "incomplete": 0, "resumed": 1})

    def test_a_name_that_is_not_utf8_is_scanned_and_resumed_by_its_bytes(self):
        odd = os.path.join(self.work, "odd").encode()
        os.makedirs(odd)
        source = os.path.join(self.packages, sorted(os.listdir(self.packages))[0]).encode()
        shutil.copy(source, os.path.join(odd, b"caf\xe9.apk"))
        plain = subprocess.run([AMSCAN, "scan", "--db", self.database, "--json", odd],
                               capture_output=True)
        expected = json.loads(plain.stdout.splitlines()[0])
        self.assertEqual(expected["path"], {"hex": (odd + b"/caf\xe9.apk").hex()})
        with LocalCluster(workers=1, directory=os.path.join(self.work, "c6")) as cluster:
            output = os.path.join(self.work, "odd.jsonl")  # resumed before it exists
            _, output, err = self.drive(cluster, "--resume", output, os.fsdecode(odd),
                                        output="odd.jsonl")
            results, _ = read_lines(output)
            self.assertEqual(results, [expected], err)
            _, _, err = self.drive(cluster, "--resume", output, os.fsdecode(odd),
                                   output="odd.jsonl")
        results, summaries = read_lines(output)
        self.assertEqual(results, [expected], err)
        self.assertEqual(len(summaries), 1)
        # Not a package: an error line, so the resumed run scans it again (and reports it once).
        self.assertEqual((summaries[0]["packages"], summaries[0]["errors"],
                          summaries[0]["resumed"]), (1, 1, 0))


if __name__ == "__main__":
    AMSCAN, DEMO_WRITER, SAMPLES = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])

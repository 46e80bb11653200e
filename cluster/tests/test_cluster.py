"""The driver against a real Dask cluster of processes on 127.0.0.1.

Run as: python3 test_cluster.py AMSCAN DEMO_WRITER SAMPLES_DIR
(CTest passes the built tool, the demo package writer and samples/.)
"""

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

from amscan_cluster.local import LocalCluster  # noqa: E402

DRIVER = os.path.join(os.path.dirname(HERE), "amscan-cluster")
AMSCAN = DEMO_WRITER = SAMPLES = None

# A stand-in for a tool that misbehaves on some packages: it runs the real tool, but a list naming
# "hang" never finishes, one naming "crash" dies by SIGSEGV, and with SLOW set every run first
# sleeps, so that a worker can be killed in the middle of a run.
MISBEHAVING_TOOL = r"""#!/usr/bin/python3
import os, signal, subprocess, sys, time
listing = sys.stdin.buffer.read() if "--files-from" in sys.argv else b""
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


def read_lines(path):
    with open(path) as f:
        records = [json.loads(line) for line in f]
    results = [r for r in records if "summary" not in r]
    summaries = [r["summary"] for r in records if "summary" in r]
    return results, summaries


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

    def drive(self, cluster, *extra, output="out.jsonl", env=None, wait=True):
        output = os.path.join(self.work, output)
        command = [DRIVER, "--scheduler", cluster.address, "--db", self.database, "--amscan", AMSCAN,
                   "--output", output, "--no-progress", *extra]
        process = subprocess.Popen(command, env=dict(os.environ, **(env or {})),
                                   stderr=subprocess.PIPE)
        if not wait:
            return process, output
        _, err = process.communicate(timeout=600)
        return process.returncode, output, err.decode()

    def plain_scan(self):
        done = subprocess.run([AMSCAN, "scan", "--db", self.database, "--json", self.packages],
                              capture_output=True)
        results = [json.loads(line) for line in done.stdout.splitlines()]
        return {r["path"]: r for r in results if "summary" not in r}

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

    def test_a_killed_worker_loses_no_package(self):
        expected = self.plain_scan()
        with LocalCluster(workers=3, directory=os.path.join(self.work, "c2")) as cluster:
            process, output = self.drive(cluster, "--amscan", self.tool, "--batch-packages", "8",
                                         self.packages, env={"SLOW": "0.3"}, wait=False)
            deadline = time.monotonic() + 60
            while time.monotonic() < deadline and not self._has_lines(output):
                time.sleep(0.05)
            cluster.kill_worker(1)
            _, err = process.communicate(timeout=600)
        results, _ = read_lines(output)
        self.assert_each_once(results, expected)
        self.assertEqual(process.returncode, 2, err.decode())

    @staticmethod
    def _has_lines(path):
        return os.path.exists(path) and os.path.getsize(path) > 0

    def test_a_package_that_hangs_or_crashes_is_an_error_not_a_stall(self):
        corpus = os.path.join(self.work, "bad")
        os.makedirs(corpus)
        names = ["a.apk", "hang.apk", "b.apk", "crash.apk", "c.apk"]
        for name in names:
            shutil.copy(os.path.join(self.packages, "p0000-notes.apk"), os.path.join(corpus, name))
        with LocalCluster(workers=2, directory=os.path.join(self.work, "c3")) as cluster:
            status, output, err = self.drive(cluster, "--amscan", self.tool, "--batch-timeout",
                                             "3", corpus, output="bad.jsonl")
        results, _ = read_lines(output)
        by_name = {os.path.basename(r["path"]): r for r in results}
        self.assertEqual(sorted(by_name), sorted(names))
        self.assertIn("did not finish", by_name["hang.apk"]["error"])
        self.assertIn("signal", by_name["crash.apk"]["error"])
        for name in ("a.apk", "b.apk", "c.apk"):
            self.assertNotIn("error", by_name[name])
        self.assertEqual(status, 2, err)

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
        self.assertEqual(status, 1, err)  # the error reported before is not scanned again
        with open(previous) as f:
            lines = f.read().splitlines()
        results = []
        for line in lines:
            try:
                record = json.loads(line)
            except ValueError:
                continue
            if "summary" not in record:
                results.append(record)
        self.assert_each_once(results, expected)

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
            _, output, err = self.drive(cluster, os.fsdecode(odd), output="odd.jsonl")
            results, _ = read_lines(output)
            self.assertEqual(results, [expected], err)
            _, _, err = self.drive(cluster, "--resume", output, os.fsdecode(odd),
                                   output="odd.jsonl")
        results, summaries = read_lines(output)
        self.assertEqual(results, [expected], err)
        self.assertEqual(summaries[-1]["packages"], 0)


if __name__ == "__main__":
    AMSCAN, DEMO_WRITER, SAMPLES = (os.path.abspath(a) for a in sys.argv[1:4])
    unittest.main(argv=sys.argv[:1] + sys.argv[4:])

"""The rate of the cluster driver with one worker against three, on one corpus, in one run.

Usage: python3 cluster_rate.py AMSCAN DAMAGED_WRITER SAMPLES_DIR [PACKAGES]
The corpus is PACKAGES copies (default 300) of the 1.3 MB reference package of the damaged-package
writer (a 16 MiB classes.dex, about 50 ms of one core). Each worker has one thread; the figure that
matters is the ratio of the two rates.
"""

import json
import os
import shutil
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(ROOT, "cluster"))

from amscan_cluster.local import LocalCluster  # noqa: E402


def corpus(work, writer, samples, count):
    source = os.path.join(work, "source")
    subprocess.run([writer, source, "0", os.path.join(samples, "demo-signer.pem")], check=True,
                   stdout=subprocess.DEVNULL)
    reference = os.path.join(source, "reference", "reference.apk")
    packages = os.path.join(work, "packages")
    os.makedirs(packages)
    for i in range(count):
        shutil.copy(reference, os.path.join(packages, "p%05d.apk" % i))
    return packages


def rate(amscan, database, packages, workers, work):
    with LocalCluster(workers=workers, directory=os.path.join(work, "c%d" % workers)) as cluster:
        output = os.path.join(work, "out%d.jsonl" % workers)
        start = time.monotonic()
        subprocess.run([os.path.join(ROOT, "cluster", "amscan-cluster"), "--scheduler",
                        cluster.address, "--db", database, "--amscan", amscan, "--no-progress",
                        "--batch-packages", "10", "--output", output, packages])
        wall = time.monotonic() - start
    with open(output) as f:
        summary = json.loads(f.read().splitlines()[-1])["summary"]
    return summary["packages"] / wall


def main():
    amscan, writer, samples = (os.path.abspath(a) for a in sys.argv[1:4])
    count = int(sys.argv[4]) if len(sys.argv) > 4 else 300
    work = tempfile.mkdtemp(prefix="amscan-cluster-rate-")
    try:
        packages = corpus(work, writer, samples, count)
        database = os.path.join(work, "demo.amf")
        subprocess.run([amscan, "db", "create", database, os.path.join(samples, "demo-rules.json")],
                       check=True, stdout=subprocess.DEVNULL)
        one = rate(amscan, database, packages, 1, work)
        three = rate(amscan, database, packages, 3, work)
        print("cluster driver, %d packages: 1 worker %.0f/s, 3 workers %.0f/s, ratio %.2fx"
              % (count, one, three, three / one))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()

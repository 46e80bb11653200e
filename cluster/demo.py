"""make cluster-demo: a scheduler and three workers on 127.0.0.1, a few hundred packages made from
the demo packages, one run of the driver, then everything it started is stopped.

Usage: python3 demo.py AMSCAN DEMO_DIR   (DEMO_DIR holds demo.amf and packages/ from make demo)
"""

import os
import shutil
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from amscan_cluster.local import LocalCluster  # noqa: E402

COPIES = 100


def main(amscan, demo):
    corpus = os.path.join(demo, "cluster-packages")
    shutil.rmtree(corpus, ignore_errors=True)
    os.makedirs(corpus)
    source = os.path.join(demo, "packages")
    for i in range(COPIES):
        for name in sorted(os.listdir(source)):
            shutil.copy(os.path.join(source, name), os.path.join(corpus, "p%03d-%s" % (i, name)))
    output = os.path.join(demo, "cluster-results.jsonl")
    print("== %d packages in %s; a scheduler and 3 workers on 127.0.0.1" % (3 * COPIES, corpus))
    with LocalCluster(workers=3, directory=os.path.join(demo, "cluster")) as cluster:
        print("== Scheduler at %s; scanning" % cluster.address)
        status = subprocess.run([os.path.join(HERE, "amscan-cluster"), "--scheduler",
                                 cluster.address, "--db", os.path.join(demo, "demo.amf"),
                                 "--amscan", amscan, "--batch-packages", "25", "--output", output,
                                 corpus]).returncode
    with open(output) as f:
        summary = f.read().splitlines()[-1]
    print("== Results in %s; the summary:\n%s" % (output, summary))
    print("== Scheduler and workers stopped")
    return 0 if status == 1 else 1  # the demo packages hold detections


if __name__ == "__main__":
    sys.exit(main(os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])))

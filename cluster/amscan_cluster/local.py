"""A Dask cluster of processes on this machine, on 127.0.0.1 only: one `dask scheduler` and some
`dask worker` processes, each a process of its own that can be stopped (or killed) by its pid.
For the demo and the tests; a real cluster is started by its own deployer.
"""

import json
import os
import signal
import subprocess
import tempfile
import time

DASK_SCHEDULER = ["/usr/bin/dask", "scheduler"]
DASK_WORKER = ["/usr/bin/dask", "worker"]


class LocalCluster:
    def __init__(self, workers=3, threads=1, resources=None, directory=None, env=None):
        """`env`: variables added to the workers' environment (the tool they run inherits it)."""
        self.directory = directory or tempfile.mkdtemp(prefix="amscan-cluster-")
        os.makedirs(self.directory, exist_ok=True)
        self.scheduler_file = os.path.join(self.directory, "scheduler.json")
        self.workers = []
        self.scheduler = None
        self.count, self.threads, self.resources = workers, threads, resources
        self.env = env

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def _spawn(self, command, name, env=None):
        log = open(os.path.join(self.directory, name + ".log"), "wb")
        return subprocess.Popen(command, stdout=log, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL, start_new_session=True,
                                env=dict(os.environ, **env) if env else None)

    def start(self):
        self.scheduler = self._spawn(
            DASK_SCHEDULER + ["--host", "127.0.0.1", "--port", "0", "--no-dashboard",
             "--scheduler-file", self.scheduler_file], "scheduler")
        self.address = self._wait_address()
        for i in range(self.count):
            self.add_worker(i)
        self.wait_workers(self.count)

    def add_worker(self, i):
        # No nanny: the worker is the process started here, so killing its pid loses the worker
        # for good, as a lost machine would.
        command = DASK_WORKER + [self.address, "--host", "127.0.0.1", "--no-nanny",
                   "--nthreads", str(self.threads), "--no-dashboard", "--name", "w%d" % i,
                   "--local-directory", os.path.join(self.directory, "w%d" % i)]
        if self.resources:
            command += ["--resources", self.resources]
        self.workers.append(self._spawn(command, "worker%d" % i, self.env))

    def _wait_address(self, timeout=60):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            try:
                with open(self.scheduler_file) as f:
                    return json.load(f)["address"]
            except (OSError, ValueError, KeyError):
                if self.scheduler.poll() is not None:
                    raise RuntimeError("dask scheduler ended at start; see " + self.directory)
                time.sleep(0.1)
        raise RuntimeError("dask scheduler did not start within %d s" % timeout)

    def wait_workers(self, n, timeout=60):
        from distributed import Client

        with Client(self.address, timeout=timeout) as client:
            client.wait_for_workers(n, timeout=timeout)

    def kill_worker(self, i):
        os.kill(self.workers[i].pid, signal.SIGKILL)
        self.workers[i].wait()

    def stop(self):
        for process in self.workers + [self.scheduler]:
            if process is not None and process.poll() is None:
                os.killpg(process.pid, signal.SIGTERM)
        for process in self.workers + [self.scheduler]:
            if process is None:
                continue
            try:
                process.wait(timeout=10)
            except subprocess.TimeoutExpired:
                os.killpg(process.pid, signal.SIGKILL)
                process.wait()

"""How kivo.dataset scales from one Dask worker to two on this machine, and how fast render_batch
is on its own. Not a test: it prints numbers.

    PYTHONPATH=build/python /usr/bin/python3 benchmarks/dataset_scaling.py [--count 1024]
        [--seconds 4] [--rate 44100] [--shard-size 32] [--scratch DIR]

For 1 and then 2 workers (single-threaded processes on 127.0.0.1, beside their own scheduler) it
builds the same data set into a scratch folder, prints sounds/s for each and the ratio, checks that
both gave the same bytes and removes the folder. The times include writing and syncing the
shards: each sound is seconds x rate x 2 channels x 4 bytes on disk (1.4 MB at the defaults), so on
a slow disk the ratio shows the disk rather than the render. Before that it times
kivo.render_batch alone, in memory, on one thread and on all cores (x realtime = seconds of audio
rendered per second of wall time).
"""

import argparse
import hashlib
import json
import os
import shutil
import subprocess
import sys
import tempfile
import time


import kivo
from kivo import dataset


def render_speed(sounds, seconds, rate, threads):
    """x realtime of render_batch for `sounds` random patches, best of three."""
    patches = dataset.draw_patches(kivo.parameters(), 1, 0, sounds)
    seeds = dataset.noise_seeds(1, 0, sounds)
    best = float("inf")

    for _ in range(3):
        started = time.perf_counter()
        kivo.render_batch(patches, seconds=seconds, sample_rate=rate, seeds=seeds, threads=threads)
        best = min(best, time.perf_counter() - started)

    return sounds * seconds / best


class Cluster:
    """A Dask scheduler and `workers` single-thread worker processes; stop() ends them all."""

    def __init__(self, workers, folder):
        import distributed

        env = dict(os.environ)
        kivo_root = os.path.dirname(os.path.dirname(os.path.abspath(kivo.__file__)))
        env["PYTHONPATH"] = os.pathsep.join([kivo_root] + [p for p in env.get("PYTHONPATH", "").split(os.pathsep) if p])
        scheduler_file = os.path.join(folder, "scheduler.json")
        self.log = open(os.path.join(folder, "cluster.log"), "w")
        self.processes = []

        def start(*argv):
            self.processes.append(subprocess.Popen([sys.executable, "-m", *argv], env=env, stdin=subprocess.DEVNULL,
                                                   stdout=self.log, stderr=self.log))

        try:
            start("distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0", "--no-dashboard",
                  "--scheduler-file", scheduler_file)
            deadline = time.monotonic() + 60

            while True:
                try:
                    with open(scheduler_file) as f:
                        self.address = json.load(f)["address"]
                    break
                except (OSError, ValueError, KeyError):
                    if time.monotonic() > deadline:
                        raise RuntimeError("the scheduler did not start; see " + self.log.name)
                    time.sleep(0.05)

            for i in range(workers):
                start("distributed.cli.dask_worker", "--scheduler-file", scheduler_file, "--nthreads", "1",
                      "--no-nanny", "--no-dashboard", "--host", "127.0.0.1",
                      "--local-directory", os.path.join(folder, f"worker-{i}"))

            with distributed.Client(self.address, timeout="60s", set_as_default=False) as client:
                client.wait_for_workers(workers, timeout=60)
        except BaseException:
            self.stop()
            raise

    def stop(self):
        for p in self.processes:
            if p.poll() is None:
                p.terminate()
        for p in self.processes:
            try:
                p.wait(timeout=10)
            except subprocess.TimeoutExpired:
                p.kill()
                p.wait()
        self.log.close()


def digest(folder):
    sha = hashlib.sha256()

    for name in sorted(os.listdir(folder)):
        sha.update(name.encode())
        with open(os.path.join(folder, name), "rb") as f:
            while block := f.read(1 << 24):
                sha.update(block)

    return sha.hexdigest()


def build(workers, args, scratch):
    """(sounds/s, digest) of building the data set on a fresh cluster of `workers` workers."""
    folder = tempfile.mkdtemp(prefix=f"kivo-scaling-{workers}-", dir=scratch)
    out = os.path.join(folder, "ds")
    cluster = Cluster(workers, folder)

    try:
        argv = ["--out", out, "--count", str(args.count), "--seed", "1", "--seconds", str(args.seconds),
                "--rate", str(args.rate), "--shard-size", str(args.shard_size), "--scheduler", cluster.address]
        started = time.perf_counter()
        status = dataset.main(argv)
        elapsed = time.perf_counter() - started

        if status != 0:
            raise SystemExit(f"kivo.dataset stopped with status {status}")

        return args.count / elapsed, digest(out)
    finally:
        cluster.stop()
        shutil.rmtree(folder, ignore_errors=True)


def main():
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--count", type=int, default=1024, help="sounds in the data set (default 1024)")
    p.add_argument("--seconds", type=float, default=4.0, help="length of each sound (default 4)")
    p.add_argument("--rate", type=int, default=44100, help="sample rate (default 44100)")
    p.add_argument("--shard-size", type=int, default=32, help="sounds per shard (default 32)")
    p.add_argument("--scratch", default=None, help="folder for the data sets (default: the system's temporary folder)")
    args = p.parse_args()

    print(f"kivo {kivo.__version__}, {os.cpu_count()} cores; {args.count} sounds of {args.seconds} s "
          f"at {args.rate} Hz, shards of {args.shard_size}")

    sounds = min(args.count, 64)
    one = render_speed(sounds, args.seconds, args.rate, 1)
    every = render_speed(sounds, args.seconds, args.rate, None)
    print(f"render_batch, {sounds} sounds in memory: {one:8.1f} x realtime on 1 thread, "
          f"{every:8.1f} x realtime on all cores ({every / one:.2f} x)")

    speeds = {}
    digests = set()

    for workers in (1, 2):
        speeds[workers], d = build(workers, args, args.scratch)
        digests.add(d)
        print(f"kivo.dataset on {workers} Dask worker{'s' if workers > 1 else ' '}: {speeds[workers]:8.1f} sounds/s")

    print(f"2 workers / 1 worker: {speeds[2] / speeds[1]:.2f} x; same bytes: {'yes' if len(digests) == 1 else 'NO'}")
    return 0 if len(digests) == 1 else 1


if __name__ == "__main__":
    sys.exit(main())

"""Throughput of kivo.render_batch on random patches from the whole parameter space (4-s notes
held for 1 s, 44.1 kHz, stereo), against rendering the same patches one Synth at a time.

    PYTHONPATH=build/python /usr/bin/python3 benchmarks/render_batch.py [--sounds 1024] [--repeat 3]

Prints seconds of sound rendered per second of wall time ("x realtime"), the best of --repeat
runs: the batch with a new result array each time and with one array reused (out=), on one
thread and on every core, and the single-patch figure."""

import argparse
import os
import time

import numpy as np

import kivo
from kivo.dataset import draw_patches


def best_of(repeat, work):
    times = []
    for _ in range(repeat):
        started = time.perf_counter()
        work()
        times.append(time.perf_counter() - started)
    return min(times)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--sounds", type=int, default=1024)
    parser.add_argument("--single", type=int, default=32, help="patches rendered one Synth at a time")
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()

    seconds, rate = 4.0, 44100
    # The datasets' own draw: every parameter uniform over its range.
    patches = draw_patches(kivo.parameters(), seed=2026, shard=0, n=args.sounds)
    seeds = np.arange(args.sounds)
    out = np.empty((args.sounds, 2, round(seconds * rate)), dtype=np.float32)
    # The cores this process may run on (taskset limits them), not all the machine has.
    cores = len(os.sched_getaffinity(0)) if hasattr(os, "sched_getaffinity") else (os.cpu_count() or 1)
    audio = args.sounds * seconds

    print(f"kivo {kivo.__version__}: {args.sounds} random patches, {seconds:g}-s notes at {rate} Hz, stereo; "
          f"best of {args.repeat}; {cores} cores")
    for threads in sorted({1, cores}):
        fresh = best_of(args.repeat, lambda: kivo.render_batch(patches, seconds=seconds, sample_rate=rate,
                                                               seeds=seeds, threads=threads))
        reused = best_of(args.repeat, lambda: kivo.render_batch(patches, seconds=seconds, sample_rate=rate,
                                                                seeds=seeds, threads=threads, out=out))
        print(f"render_batch, {threads} thread{'s' if threads > 1 else ''}: {audio / fresh:8.0f} x realtime "
              f"(new array), {audio / reused:8.0f} x realtime (out= reused)")

    ids = [p["id"] for p in kivo.parameters()]

    def singles():
        for i in range(args.single):
            synth = kivo.Synth(sample_rate=rate, seed=int(seeds[i]))
            synth.set(**dict(zip(ids, patches[i])))
            synth.render_notes([(60, 100, 0.0, 1.0)], seconds=seconds)

    single = best_of(args.repeat, singles)
    print(f"one Synth per patch, 1 thread: {args.single * seconds / single:8.0f} x realtime")


if __name__ == "__main__":
    main()

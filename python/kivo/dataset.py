"""Build a data set of Kivo Synth sounds: random (or given) patches rendered in shards.

    python3 -m kivo.dataset --out DIR --count N --seed S [--note 60] [--velocity 100]
        [--duration 1] [--seconds 4] [--rate 44100] [--shard-size 1024]
        [--patches TABLE.npy] [--workers K | --scheduler tcp://HOST:PORT]
        [--connect-timeout 30] [--progress]

Every sound is one note (``--note``, ``--velocity``) held for ``--duration`` seconds and
recorded for ``--seconds`` seconds at ``--rate`` Hz, stereo, float32. Its patch is drawn at
random from ``--seed``, or is a row of ``--patches`` (an .npy of raw values in the order of
``kivo.parameters()``; with ``--count N`` its first N rows).

What DIR holds
--------------
``dataset.json``
    The arguments that decide the data (count, seed, note, velocity, duration, seconds, rate,
    shard_size, and for ``--patches`` the row count and SHA-256 of the table used), the kivo
    version, a fingerprint of both, the frame count, the shard count and the parameter table
    (``kivo.parameters()``). Written first; a later run into the same DIR must agree with it.
``shard-00000.npy`` ...
    Shard k holds the sounds with global indices ``k * shard_size`` up to the next shard's,
    as a float32 array of shape (sounds, 2, frames), little-endian, C order.
``shard-00000.json`` ...
    The shard's manifest, written after its ``.npy``: ``fingerprint``, ``shard``, ``first``
    (global index of its first sound), ``count``, ``frames``, ``npy`` (file name, size in bytes,
    SHA-256 of the whole file), ``parameters`` (the parameter IDs in table order) and
    ``sounds``, one object per sound in array order with ``index`` (global), ``shard``,
    ``note``, ``velocity``, ``duration``, ``seconds``, ``rate``, ``seed`` (its noise seed),
    ``raw`` (the 17 values the synth used, after its 0.01 steps) and ``normalised`` (their
    0-1 forms), both in table order. Rendering ``raw`` with ``seed`` through
    ``kivo.render_batch`` gives the shard's samples again.

Reproducibility
---------------
The files depend only on the arguments and the kivo version, never on how many processes or
machines rendered them. Shard k's random patches come from a generator seeded by
``SeedSequence(seed, spawn_key=(0, k))``: one ``random((n, 17))`` draw, row by row, mapped onto
each parameter's range (floats uniform over [min, max), bool/choice/int uniform over their
whole numbers), so a shard needs no other shard and a shorter data set's sounds are a prefix of
a longer one's. Sound i's noise seed is the first 64-bit word of
``SeedSequence(seed, spawn_key=(1, i))`` shifted right by one (so it fits an int64).

Resuming
--------
A shard whose manifest names this data set, and whose ``.npy`` has the right header, shape,
dtype and size, is kept; anything else is rendered again. Files are written to a temporary
name in DIR (``.shard-00000.npy.*.tmp``), flushed, synced and renamed, so a stopped run (Ctrl-C,
a lost worker, a full disk) leaves only complete shards and a later run with the same
arguments finishes the job. A DIR made with other arguments is refused. One run at a time
per DIR: a run clears the temporaries it finds there when it starts and when it stops.

Scale-out
---------
``--workers K`` renders on K local processes (spawned; one render thread each when K > 1, the
module's own choice when K == 1). ``--scheduler tcp://HOST:PORT`` sends one task per shard to a
Dask cluster, each rendering on one thread; every worker needs this kivo on its path and DIR at
the same path. Tasks are idempotent, so Dask may re-run those of a lost worker, and each may be
retried twice after an error. Only one shard per worker is in memory at a time, and at most two
per worker thread are handed out at once; workers write their shards and return a small summary. Ctrl-C
stops local processes at once; on a cluster it cancels the shards not yet started.

Exit status: 0 done, 1 a render or write failed, 2 bad arguments or a DIR that does not fit,
130 interrupted.
"""

import argparse
import hashlib
import json
import math
import os
import queue
import signal
import sys
import tempfile
import threading
import time
import urllib.parse

import numpy as np

FORMAT = "kivo-dataset 1"
CHANNELS = 2
_DTYPE = np.dtype("<f4")
_PROG = "kivo.dataset"

# Stream tags inside SeedSequence spawn keys, so patch draws and noise seeds never share a stream.
_PATCH_STREAM = 0
_NOISE_STREAM = 1


class UsageError(Exception):
    """Bad arguments or an output folder that does not fit: exit status 2."""


class ShardError(Exception):
    """A shard could not be rendered or written: exit status 1. Pickles across processes."""


# ---------------------------------------------------------------------------------------------
# Patches, seeds and names


def draw_patches(parameters, seed, shard, n):
    """Shard `shard`'s n random patches: a float64 (n, 17) array of raw values in table order.

    `parameters` is kivo.parameters(). Row r depends only on (seed, shard, r)."""
    rng = np.random.Generator(np.random.PCG64(np.random.SeedSequence(seed, spawn_key=(_PATCH_STREAM, shard))))
    u = rng.random((n, len(parameters)))  # filled row by row: a shorter draw is a prefix
    out = np.empty_like(u)

    for column, p in enumerate(parameters):
        low, high = float(p["min"]), float(p["max"])

        if p["kind"] == "float":
            out[:, column] = low + u[:, column] * (high - low)
        else:  # bool, choice, int: every whole number in [low, high] equally likely
            steps = int(round(high - low)) + 1
            out[:, column] = low + np.minimum(np.floor(u[:, column] * steps), steps - 1)

    return out


def noise_seeds(seed, first, n):
    """The int64 noise seeds of the sounds with global indices first .. first + n - 1."""
    return np.array([int(np.random.SeedSequence(seed, spawn_key=(_NOISE_STREAM, first + i))
                         .generate_state(1, np.uint64)[0]) >> 1 for i in range(n)], dtype=np.int64)


def shard_files(shard):
    """The audio and manifest file names of shard `shard`."""
    return f"shard-{shard:05d}.npy", f"shard-{shard:05d}.json"


def load_shard(out, shard):
    """(audio, manifest) of one shard: the samples memory-mapped read-only, the manifest a dict."""
    audio_name, manifest_name = shard_files(shard)

    with open(os.path.join(out, manifest_name), "rb") as f:
        manifest = json.load(f)

    return np.load(os.path.join(out, audio_name), mmap_mode="r"), manifest


# ---------------------------------------------------------------------------------------------
# Files


def _fsync_folder(folder):
    # Makes the rename itself durable; some file systems refuse fsync on a folder.
    try:
        fd = os.open(folder, os.O_RDONLY)
    except OSError:
        return

    try:
        os.fsync(fd)
    except OSError:
        pass
    finally:
        os.close(fd)


def _atomic_write(path, write):
    """Calls write(file) on a temporary file beside `path`, syncs it and renames it to `path`.

    On any failure (KeyboardInterrupt included) the temporary file is removed and nothing at
    `path` changes. Returns what write returned."""
    folder, name = os.path.split(path)
    fd, temporary = tempfile.mkstemp(prefix=f".{name}.", suffix=".tmp", dir=folder)

    try:
        with open(fd, "wb") as f:
            os.fchmod(f.fileno(), 0o644)  # mkstemp's 0600 would hide a shared data set from other users
            result = write(f)
            f.flush()
            os.fsync(f.fileno())

        os.replace(temporary, path)
    except BaseException:
        try:
            os.unlink(temporary)
        except OSError:
            pass
        raise

    _fsync_folder(folder)
    return result


def _temporaries(out):
    try:
        names = os.listdir(out)
    except OSError:
        return []

    return [n for n in names if n.endswith(".tmp") and (n.startswith(".shard-") or n.startswith(".dataset.json."))]


def _sweep_temporaries(out):
    """Removes temporaries that stopped writers left. Only while no writer of ours is running."""
    for name in _temporaries(out):
        try:
            os.unlink(os.path.join(out, name))
        except OSError:
            pass


class _HashingWriter:
    """File-like: passes bytes through to `f`, hashing and counting them on the way."""

    def __init__(self, f):
        self.f, self.sha, self.size = f, hashlib.sha256(), 0

    def write(self, data):
        self.sha.update(data)
        self.size += len(memoryview(data).cast("B"))
        return self.f.write(data)


def _write_npy(f, audio):
    # Header, then the array's own buffer: no copy of the samples is made.
    w = _HashingWriter(f)
    np.lib.format.write_array_header_1_0(w, np.lib.format.header_data_from_array_1_0(audio))
    w.write(memoryview(audio).cast("B"))
    return w.size, w.sha.hexdigest()


def _npy_layout(path):
    """(shape, dtype, fortran_order, header bytes, file bytes) of an .npy file, or None."""
    try:
        with open(path, "rb") as f:
            major, _ = np.lib.format.read_magic(f)

            if major == 1:
                shape, fortran, dtype = np.lib.format.read_array_header_1_0(f)
            elif major == 2:
                shape, fortran, dtype = np.lib.format.read_array_header_2_0(f)
            else:
                return None

            return shape, dtype, fortran, f.tell(), os.fstat(f.fileno()).st_size
    except (OSError, ValueError, EOFError):
        return None


def _shard_complete(out, job):
    """True when the shard's manifest names this data set and its .npy is whole."""
    audio_name, manifest_name = shard_files(job["shard"])

    try:
        with open(os.path.join(out, manifest_name), "rb") as f:
            manifest = json.load(f)

        if (manifest.get("fingerprint") != job["fingerprint"] or manifest.get("shard") != job["shard"]
                or manifest.get("first") != job["first"] or manifest.get("count") != job["n"]
                or manifest.get("frames") != job["frames"] or len(manifest.get("sounds", ())) != job["n"]):
            return False

        expected_bytes = manifest["npy"]["bytes"]
    except (OSError, ValueError, KeyError, TypeError, AttributeError):
        return False

    layout = _npy_layout(os.path.join(out, audio_name))

    if layout is None:
        return False

    shape, dtype, fortran, header, size = layout
    return (shape == (job["n"], CHANNELS, job["frames"]) and dtype == _DTYPE and not fortran
            and size == header + job["n"] * CHANNELS * job["frames"] * _DTYPE.itemsize
            and size == expected_bytes)


def _manifest_bytes(job, ids, raw, normalised, seeds, npy_bytes, npy_sha):
    a = job["arguments"]
    head = {
        "format": FORMAT,
        "fingerprint": job["fingerprint"],
        "shard": job["shard"],
        "first": job["first"],
        "count": job["n"],
        "frames": job["frames"],
        "npy": {"file": shard_files(job["shard"])[0], "bytes": npy_bytes, "sha256": npy_sha},
        "parameters": ids,
    }
    sounds = [json.dumps({
        "index": job["first"] + r,
        "shard": job["shard"],
        "note": a["note"],
        "velocity": a["velocity"],
        "duration": a["duration"],
        "seconds": a["seconds"],
        "rate": a["rate"],
        "seed": int(seeds[r]),
        "raw": [float(v) for v in raw[r]],
        "normalised": [float(v) for v in normalised[r]],
    }) for r in range(job["n"])]

    # One sound per line: readable, and json.load takes it whole.
    text = json.dumps(head, indent=1)[:-2] + ',\n "sounds": [\n  ' + ",\n  ".join(sounds) + "\n ]\n}\n"
    return text.encode()


# ---------------------------------------------------------------------------------------------
# One shard: runs in a worker process (local pool or Dask worker), never in the client.


_buffers = threading.local()


def _shard_buffer(n, frames):
    """The array a worker thread renders its shards into, kept from one shard to the next: on
    some machines faulting in a fresh array of a shard's size costs more than rendering it.
    Holds at most one shard per thread, as a shard in flight does anyway."""
    array = getattr(_buffers, "array", None)
    if array is None or array.shape != (n, CHANNELS, frames):
        _buffers.array = array = None  # the old one freed before the new one is made
        _buffers.array = array = np.empty((n, CHANNELS, frames), dtype=np.float32)
    return array


def _render_shard(job):
    """Renders and writes one shard unless it is already complete. Safe to run twice, even at
    once: both writers produce the same bytes and each file appears only by an atomic rename.

    Returns a small summary; the samples never leave this process."""
    started = time.monotonic()
    shard, n, out, a = job["shard"], job["n"], job["out"], job["arguments"]

    try:
        import kivo

        if kivo.__version__ != job["kivo_version"]:
            raise ShardError(f"shard {shard}: this worker has kivo {kivo.__version__}, "
                             f"the data set is kivo {job['kivo_version']}")

        if _shard_complete(out, job):
            return {"shard": shard, "sounds": n, "skipped": True, "seconds": time.monotonic() - started}

        parameters = kivo.parameters()
        patches = job["patches"]

        if patches is None:
            patches = draw_patches(parameters, a["seed"], shard, n)

        raw, normalised = kivo.patch_values(patches)
        seeds = noise_seeds(a["seed"], job["first"], n)
        audio = kivo.render_batch(raw, note=a["note"], velocity=a["velocity"], duration=a["duration"],
                                  seconds=a["seconds"], sample_rate=a["rate"], seeds=seeds,
                                  threads=job["threads"], out=_shard_buffer(n, job["frames"]))

        if audio.shape != (n, CHANNELS, job["frames"]) or audio.dtype != np.float32:
            raise ShardError(f"shard {shard}: render_batch gave {audio.dtype} {audio.shape}, "
                             f"not float32 {(n, CHANNELS, job['frames'])}")

        audio = np.ascontiguousarray(audio, dtype=_DTYPE)  # no copy on a little-endian machine
        audio_name, manifest_name = shard_files(shard)
        npy_bytes, npy_sha = _atomic_write(os.path.join(out, audio_name), lambda f: _write_npy(f, audio))
        audio = None  # the samples are on disk: free them before building the manifest

        text = _manifest_bytes(job, [p["id"] for p in parameters], raw, normalised, seeds, npy_bytes, npy_sha)
        _atomic_write(os.path.join(out, manifest_name), lambda f: f.write(text))
    except ShardError:
        raise
    except Exception as e:  # named by shard, and as a plain exception that pickles anywhere
        raise ShardError(f"shard {shard}: {_one_line(e)}") from None

    return {"shard": shard, "sounds": n, "skipped": False, "seconds": time.monotonic() - started}


def _one_line(e):
    text = " ".join(str(e).split())
    return f"{type(e).__name__}: {text}" if text else type(e).__name__


def _ignore_interrupts():
    # Pool workers leave Ctrl-C to the parent, which stops them and clears their temporaries.
    signal.signal(signal.SIGINT, signal.SIG_IGN)


def _worker_facts(out):
    """Runs on each Dask worker before the tasks: what could make its shards go wrong."""
    try:
        import kivo
        version = kivo.__version__
    except Exception as e:
        version = None
        problem = _one_line(e)
    else:
        problem = None

    return {"kivo_version": version, "problem": problem,
            "sees_out": os.path.isfile(os.path.join(out, "dataset.json"))}


# ---------------------------------------------------------------------------------------------
# The client: arguments, dataset.json, scheduling, progress


class _Parser(argparse.ArgumentParser):
    def error(self, message):  # one line, no usage block
        raise UsageError(f"{message} (see --help)")


def _parser():
    p = _Parser(prog=f"python3 -m {_PROG}",
                description="Render random or given Kivo Synth patches into a sharded data set.")
    p.add_argument("--out", required=True, metavar="DIR", help="output folder (made if missing)")
    p.add_argument("--count", type=int, metavar="N", help="number of sounds (default: the rows of --patches)")
    p.add_argument("--seed", type=int, required=True, metavar="S", help="seed of the patches and noise")
    p.add_argument("--note", type=int, default=60, help="MIDI note (default 60)")
    p.add_argument("--velocity", type=int, default=100, help="MIDI velocity 1-127 (default 100)")
    p.add_argument("--duration", type=float, default=1.0, metavar="SECONDS", help="note held for (default 1)")
    p.add_argument("--seconds", type=float, default=4.0, help="length of each sound (default 4)")
    p.add_argument("--rate", type=int, default=44100, metavar="HZ", help="sample rate (default 44100)")
    p.add_argument("--shard-size", type=int, default=1024, metavar="N", help="sounds per shard (default 1024)")
    p.add_argument("--patches", metavar="TABLE.npy", help="(rows, 17) raw values in table order instead of random")
    where = p.add_mutually_exclusive_group()
    where.add_argument("--workers", type=int, default=1, metavar="K", help="local processes (default 1)")
    where.add_argument("--scheduler", metavar="tcp://HOST:PORT", help="render on this Dask cluster")
    p.add_argument("--connect-timeout", type=float, default=30.0, metavar="SECONDS",
                   help="how long to try reaching --scheduler (default 30)")
    p.add_argument("--progress", action="store_true", help="report progress even when stderr is not a terminal")
    return p


def _check_arguments(args):
    if args.count is not None and args.count < 1:
        raise UsageError(f"--count must be at least 1, not {args.count}")
    if args.count is None and args.patches is None:
        raise UsageError("give --count N, or --patches TABLE.npy")
    if args.seed < 0:
        raise UsageError(f"--seed must be 0 or more, not {args.seed}")
    if not 0 <= args.note <= 127:
        raise UsageError(f"--note must be a MIDI note 0-127, not {args.note}")
    if not 1 <= args.velocity <= 127:
        raise UsageError(f"--velocity must be 1-127, not {args.velocity}")
    if not (math.isfinite(args.duration) and args.duration >= 0):
        raise UsageError(f"--duration must be 0 or more seconds, not {args.duration}")
    if not (math.isfinite(args.seconds) and args.seconds > 0):
        raise UsageError(f"--seconds must be more than 0, not {args.seconds}")
    if args.rate < 1:
        raise UsageError(f"--rate must be a positive number of Hz, not {args.rate}")
    if args.shard_size < 1:
        raise UsageError(f"--shard-size must be at least 1, not {args.shard_size}")
    if args.workers < 1:
        raise UsageError(f"--workers must be at least 1, not {args.workers}")
    if not (math.isfinite(args.connect_timeout) and args.connect_timeout > 0):
        raise UsageError(f"--connect-timeout must be more than 0 seconds, not {args.connect_timeout}")

    if args.scheduler is not None:
        try:
            url = urllib.parse.urlsplit(args.scheduler)
            port = url.port
        except ValueError:
            port = None
            url = None

        if url is None or url.scheme not in ("tcp", "tls") or not url.hostname or port is None or url.path:
            raise UsageError(f"--scheduler wants tcp://HOST:PORT, not {args.scheduler!r}")


def _load_patches(path, count):
    """The first `count` rows (all when None) of a .npy table, as float64."""
    try:
        table = np.load(path, allow_pickle=False)
    except OSError as e:
        raise UsageError(f"cannot read --patches {path}: {e.strerror or _one_line(e)}") from None
    except ValueError as e:
        raise UsageError(f"--patches {path} is not a plain .npy array: {_one_line(e)}") from None

    if not isinstance(table, np.ndarray) or table.ndim != 2 or table.shape[1] != 17:
        raise UsageError(f"--patches {path} must be a (rows, 17) array, not shape {getattr(table, 'shape', '?')}")
    if table.dtype.kind not in "biuf":
        raise UsageError(f"--patches {path} must hold numbers, not {table.dtype}")
    if table.shape[0] == 0:
        raise UsageError(f"--patches {path} has no rows")
    if count is not None and count > table.shape[0]:
        raise UsageError(f"--count {count} is more than the {table.shape[0]} rows of --patches {path}")

    table = np.ascontiguousarray(table[:count], dtype="<f8")

    if not np.all(np.isfinite(table)):
        raise UsageError(f"--patches {path} holds values that are not finite")

    return table


def _settings(args, kivo):
    """The arguments that decide the data, the fingerprint, frames and the patch table."""
    table = _load_patches(args.patches, args.count) if args.patches is not None else None
    count = table.shape[0] if table is not None else args.count
    arguments = {
        "count": count, "seed": args.seed, "note": args.note, "velocity": args.velocity,
        "duration": args.duration, "seconds": args.seconds, "rate": args.rate, "shard_size": args.shard_size,
        "patches": None if table is None else {"rows": count, "sha256": hashlib.sha256(table.tobytes()).hexdigest()},
    }

    # The module judges the values itself: the table's whole rows and one sound with these settings
    # (which also gives the frame count exactly as render_batch counts it).
    try:
        probe = table[:1] if table is not None else draw_patches(kivo.parameters(), args.seed, 0, 1)

        if table is not None:
            kivo.patch_values(table)

        frames = kivo.render_batch(probe, note=args.note, velocity=args.velocity, duration=args.duration,
                                   seconds=args.seconds, sample_rate=args.rate,
                                   seeds=np.zeros(1, np.int64), threads=1).shape[2]
    except ValueError as e:
        raise UsageError(" ".join(str(e).split())) from None

    identity = {"format": FORMAT, "kivo_version": kivo.__version__, "arguments": arguments}
    fingerprint = hashlib.sha256(json.dumps(identity, sort_keys=True).encode()).hexdigest()
    return arguments, fingerprint, frames, table


def _differences(old, new):
    """'count 20 there, 10 here; ...' for the settings that differ."""
    parts = []

    for key in sorted(set(old) | set(new)):
        if old.get(key) != new.get(key):
            def show(v):
                return "none" if v is None else (f"table {v.get('sha256', '?')[:12]}" if isinstance(v, dict) else v)
            parts.append(f"{key} {show(old.get(key))} there, {show(new.get(key))} here")

    return "; ".join(parts)


def _prepare_folder(out, description, kivo_version):
    """Makes `out`, or checks that the data set already there is this one; writes dataset.json."""
    if os.path.exists(out) and not os.path.isdir(out):
        raise UsageError(f"--out {out} is not a folder")

    try:
        os.makedirs(out, exist_ok=True)
    except OSError as e:
        raise UsageError(f"cannot make --out {out}: {e.strerror or _one_line(e)}") from None

    meta_path = os.path.join(out, "dataset.json")

    if os.path.exists(meta_path):
        try:
            with open(meta_path, "rb") as f:
                old = json.load(f)
            old_identity = {"kivo_version": old["kivo_version"], **old["arguments"]}
        except (OSError, ValueError, KeyError, TypeError) as e:
            raise UsageError(f"{meta_path} is not a data set description ({_one_line(e)}); "
                             f"use another --out") from None

        new_identity = {"kivo_version": kivo_version, **description["arguments"]}

        if old.get("format") != FORMAT or old_identity != new_identity:
            what = _differences(old_identity, new_identity) or f"format {old.get('format')}"
            raise UsageError(f"{out} holds a data set made with other arguments ({what}); "
                             f"use another --out or the same arguments")
        return

    if any(n.startswith("shard-") for n in os.listdir(out)):
        raise UsageError(f"{out} holds shard files but no dataset.json; use an empty folder")

    text = (json.dumps(description, indent=1) + "\n").encode()

    try:
        _atomic_write(meta_path, lambda f: f.write(text))
    except OSError as e:
        raise UsageError(f"cannot write in --out {out}: {e.strerror or _one_line(e)}") from None


class _Progress:
    """One updating line on stderr (a terminal), or a line per shard with --progress elsewhere."""

    def __init__(self, total, enabled, live):
        self.total, self.enabled, self.live = total, enabled, live
        self.done = self.sounds = 0
        self.started = time.monotonic()
        self.width = 0

    def shard_done(self, summary):
        self.done += 1

        if not summary["skipped"]:
            self.sounds += summary["sounds"]

        if self.enabled and not self.live:
            print(f"{_PROG}: shard {summary['shard']} {'kept' if summary['skipped'] else 'written'} "
                  f"({self.done}/{self.total})", file=sys.stderr, flush=True)

    def show(self):
        if not (self.enabled and self.live):
            return

        elapsed = max(time.monotonic() - self.started, 1e-9)
        line = f"{_PROG}: {self.done}/{self.total} shards, {self.sounds / elapsed:.1f} sounds/s"
        sys.stderr.write("\r" + line.ljust(self.width))
        sys.stderr.flush()
        self.width = len(line)

    def finish(self):
        if self.enabled and self.live and self.width:
            sys.stderr.write("\n")
            sys.stderr.flush()
            self.width = 0


def _run(jobs, submit, wait_some, window, progress, pending):
    """Keeps up to window() jobs in flight in `pending` (the caller's, to cancel on failure) and
    returns when all are done. A job's error raises. Finished futures are dropped at once."""
    upcoming = iter(jobs)
    exhausted = False

    while True:
        while not exhausted and len(pending) < window():
            job = next(upcoming, None)

            if job is None:
                exhausted = True
            else:
                pending.add(submit(job))

        if not pending:
            return

        done = wait_some(pending)
        pending -= done

        for future in done:
            progress.shard_done(future.result())

        progress.show()


def _local(jobs, workers, progress):
    import concurrent.futures
    import multiprocessing

    # Spawned, not forked: the parent may hold threads (render pools) that a fork would copy.
    executor = concurrent.futures.ProcessPoolExecutor(
        max_workers=workers, mp_context=multiprocessing.get_context("spawn"), initializer=_ignore_interrupts)

    def wait_some(pending):
        return concurrent.futures.wait(pending, timeout=1.0, return_when=concurrent.futures.FIRST_COMPLETED).done

    def submit(job):
        # The pool starts its processes inside submit. With SIGINT blocked meanwhile they inherit
        # the block, so Ctrl-C at a terminal reaches only this process, which stops them itself;
        # a Ctrl-C in that moment is delivered here once the mask is back.
        previous = signal.pthread_sigmask(signal.SIG_BLOCK, {signal.SIGINT})
        try:
            return executor.submit(_render_shard, job)
        finally:
            signal.pthread_sigmask(signal.SIG_SETMASK, previous)

    try:
        _run(jobs, submit, wait_some, lambda: 2 * workers, progress, set())
    except BaseException as e:
        _stop_pool(executor)

        if isinstance(e, concurrent.futures.process.BrokenProcessPool):
            raise ShardError("a worker process died (out of memory, or killed)") from None
        raise

    executor.shutdown(wait=True)


def _stop_pool(executor):
    """Ends the pool's processes at once (their temporaries are swept afterwards)."""
    terminate = getattr(executor, "terminate_workers", None)  # Python 3.14 and later

    if terminate is not None:
        terminate()
    else:
        processes = list((getattr(executor, "_processes", None) or {}).values())  # pid -> Process before 3.14

        for p in processes:
            p.terminate()

        for p in processes:
            p.join(10)

            if p.is_alive():
                p.kill()
                p.join(10)

    executor.shutdown(wait=False, cancel_futures=True)


def _connect(address, connect_timeout):
    """A Dask client of the scheduler at `address`; before the output folder is touched."""
    try:
        import distributed
    except ImportError:
        raise UsageError("--scheduler needs the Python package distributed (Debian: python3-distributed)") from None

    try:
        return distributed.Client(address, timeout=f"{connect_timeout}s", set_as_default=False)
    except (OSError, ValueError, TypeError) as e:  # distributed reports a timeout as OSError
        raise UsageError(f"cannot reach the scheduler at {address}: {_one_line(e)}") from None


def _dask(client, jobs, out, kivo_version, progress):
    import asyncio

    import distributed

    # Workers that joined so far must render what this process would; later ones are checked by
    # the task itself (kivo version) or fail it (folder not shared).
    for worker, facts in client.run(_worker_facts, out, on_error="return").items():
        if isinstance(facts, BaseException):
            raise UsageError(f"worker {worker} failed a check: {_one_line(facts)}")
        if facts["problem"] is not None:
            raise UsageError(f"worker {worker} cannot import kivo: {facts['problem']}")
        if facts["kivo_version"] != kivo_version:
            raise UsageError(f"worker {worker} has kivo {facts['kivo_version']}, this is kivo {kivo_version}")
        if not facts["sees_out"]:
            raise UsageError(f"worker {worker} cannot see {out}; the folder must be shared at the same path")

    token = os.urandom(4).hex()  # keys unique to this run: an old run's results are never reused

    finished = queue.SimpleQueue()  # fed from the client's callback thread

    def submit(job):
        future = client.submit(_render_shard, job, key=f"kivo-shard-{job['shard']:05d}-{token}",
                               retries=2, pure=False)
        future.add_done_callback(finished.put)
        return future

    def wait_some(pending):
        done = set()

        try:
            done.add(finished.get(timeout=1.0))

            while True:
                done.add(finished.get_nowait())
        except queue.Empty:
            pass

        return done & pending

    def window():
        # Two shards in flight per worker thread: enough to keep them busy, bounded for the scheduler.
        return max(2, 2 * sum(client.nthreads().values()))

    pending = set()

    try:
        _run(jobs, submit, wait_some, window, progress, pending)
    except BaseException as e:
        client.cancel(list(pending))

        if isinstance(e, (ShardError, KeyboardInterrupt)):
            raise
        if isinstance(e, distributed.KilledWorker):
            raise ShardError(f"workers kept dying while rendering a shard ({_one_line(e)})") from None
        if isinstance(e, (Exception, asyncio.CancelledError)):  # a cancelled task, a lost scheduler
            raise ShardError(f"the cluster failed: {_one_line(e)}") from None
        raise


def main(argv=None):
    """The command line. Returns the exit status."""
    out = None  # set once the folder is this run's to write and to tidy
    progress = None
    client = None
    all_jobs = []
    previous_term = None

    try:
        args = _parser().parse_args(argv)
        _check_arguments(args)

        try:
            import kivo
        except ImportError as e:
            raise UsageError(f"cannot import the kivo module: {_one_line(e)}") from None

        arguments, fingerprint, frames, table = _settings(args, kivo)
        count, size = arguments["count"], arguments["shard_size"]
        shards = (count + size - 1) // size
        folder = os.path.abspath(args.out)  # workers may start elsewhere

        if args.scheduler is not None:
            client = _connect(args.scheduler, args.connect_timeout)

        description = {
            "format": FORMAT,
            "kivo_version": kivo.__version__,
            "arguments": arguments,
            "fingerprint": fingerprint,
            "frames": frames,
            "channels": CHANNELS,
            "dtype": "float32, little-endian",
            "shards": shards,
            "files": {"audio": "shard-NNNNN.npy", "manifest": "shard-NNNNN.json"},
            "parameters": kivo.parameters(),
        }
        _prepare_folder(folder, description, kivo.__version__)
        out = folder

        # From here on the folder is being written: SIGTERM stops as tidily as Ctrl-C.
        if _in_main_thread():
            previous_term = signal.signal(signal.SIGTERM, _interrupt)

        _sweep_temporaries(out)
        threads = 1 if (args.scheduler is not None or args.workers > 1) else None

        for shard in range(shards):
            first = shard * size
            n = min(size, count - first)
            all_jobs.append({"out": out, "shard": shard, "first": first, "n": n, "frames": frames,
                             "fingerprint": fingerprint, "kivo_version": kivo.__version__,
                             "arguments": arguments, "threads": threads,
                             "patches": None if table is None else table[first:first + n]})

        jobs = [job for job in all_jobs if not _shard_complete(out, job)]
        stderr_tty = hasattr(sys.stderr, "isatty") and sys.stderr.isatty()
        progress = _Progress(shards, args.progress or stderr_tty, stderr_tty)
        progress.done = shards - len(jobs)
        progress.show()

        if jobs and client is not None:
            _dask(client, jobs, out, kivo.__version__, progress)
        elif jobs:
            _local(jobs, args.workers, progress)

        progress.show()
        progress.finish()
        _sweep_temporaries(out)  # left by writers that died (a lost Dask worker), whose shards were redone
        return 0
    except UsageError as e:
        return _fail(progress, out, f"error: {e}", 2)
    except ShardError as e:
        return _fail(progress, out, f"error: {e}", 1)
    except OSError as e:
        return _fail(progress, out, f"error: {_one_line(e)}", 1)
    except KeyboardInterrupt:
        _fail(progress, out, None, 130)
        done = sum(1 for job in all_jobs if _shard_complete(out, job))
        print(f"{_PROG}: interrupted; {done} of {len(all_jobs)} shards complete in {out}; "
              f"the same command finishes the data set", file=sys.stderr)
        return 130
    finally:
        if client is not None:
            try:
                client.close(timeout=10)
            except Exception:
                pass
        if previous_term is not None:
            signal.signal(signal.SIGTERM, previous_term)


def _interrupt(signum, frame):
    raise KeyboardInterrupt


def _in_main_thread():
    import threading
    return threading.current_thread() is threading.main_thread()


def _fail(progress, out, message, status):
    """Ends the progress line, clears temporaries (no writer of ours is left) and says why."""
    if progress is not None:
        progress.finish()
    if out is not None and os.path.isdir(out):
        _sweep_temporaries(out)
    if message is not None:
        print(f"{_PROG}: {message}", file=sys.stderr)
    return status


if __name__ == "__main__":
    # Run as kivo.dataset rather than __main__, so that the exception classes and task functions
    # that cross to worker processes are the very ones those processes import.
    from kivo.dataset import main as _main

    sys.exit(_main())

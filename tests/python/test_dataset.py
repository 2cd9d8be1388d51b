"""kivo.dataset as a program: shards reproducible byte for byte whatever renders them (one
process, several, a Dask cluster that loses a worker), resuming after damage or Ctrl-C,
refusing bad input with one line and exit status 2."""

import json
import os
import shutil
import signal
import sys
import time

import numpy as np
import pytest

from kivo import dataset

try:
    import distributed
except ImportError:
    distributed = None

needs_distributed = pytest.mark.skipif(
    distributed is None, reason="the Python package distributed is not installed (Debian: python3-distributed)")

# Shards of 4, 4 and 2 sounds: a short last shard included.
SMALL = {"count": 10, "seed": 7, "seconds": 0.1, "rate": 8000, "shard-size": 4}
# 120 shards: long enough to stop or lose a worker midway.
LONG = {"count": 240, "seed": 11, "seconds": 0.25, "rate": 16000, "shard-size": 2}

# A hang guard for waiting on files, not a speed requirement.
WAIT_LIMIT = 120


def options(settings, **changes):
    """Command-line options from a dict: None and False drop an option, True makes a bare flag."""
    args = []

    for name, value in {**settings, **changes}.items():
        if value is True:
            args.append(f"--{name}")
        elif value is not None and value is not False:
            args += [f"--{name}", str(value)]

    return args


def files(folder):
    """{name: bytes} of every file in a folder, hidden ones included."""
    return {name: (folder / name).read_bytes() for name in sorted(os.listdir(folder))}


def snapshot(root):
    """Every path under root, with the bytes of the files."""
    return {str(p.relative_to(root)): (p.read_bytes() if p.is_file() else None) for p in sorted(root.rglob("*"))}


def build(run_module, out, settings, *extra):
    result = run_module("kivo.dataset", "--out", out, *options(settings), *extra)
    assert result.returncode == 0, result.stderr
    return result


def manifests(folder):
    return [json.loads((folder / name).read_text()) for name in sorted(os.listdir(folder))
            if name.startswith("shard-") and name.endswith(".json")]


def raw_table(folder):
    return np.array([sound["raw"] for m in manifests(folder) for sound in m["sounds"]])


def wait_for(condition, what):
    deadline = time.monotonic() + WAIT_LIMIT

    while not condition():
        if time.monotonic() > deadline:
            pytest.fail(f"gave up waiting for {what}")
        time.sleep(0.005)


def a_manifest_exists(folder):
    return folder.is_dir() and any(n.startswith("shard-") and n.endswith(".json") for n in os.listdir(folder))


@pytest.fixture(scope="module")
def small(run_module, tmp_path_factory):
    """The SMALL data set made by one process: what every other way of making it must equal."""
    out = tmp_path_factory.mktemp("small") / "ds"
    build(run_module, out, SMALL)
    return out


@pytest.fixture(scope="module")
def long(run_module, tmp_path_factory):
    out = tmp_path_factory.mktemp("long") / "ds"
    build(run_module, out, LONG)
    return out


# ---------------------------------------------------------------------------------------------
# What is in a data set


def test_shards_are_render_batch_of_their_manifests(kivo, small):
    description = json.loads((small / "dataset.json").read_text())
    assert description["kivo_version"] == kivo.__version__
    assert description["shards"] == 3
    assert sorted(os.listdir(small)) == ["dataset.json"] + [f"shard-0000{k}.{e}" for k in range(3) for e in ("json", "npy")]

    indices, seeds = [], []

    for m in manifests(small):
        sounds = m["sounds"]
        raw = np.array([s["raw"] for s in sounds])
        audio = np.load(small / m["npy"]["file"])
        assert audio.dtype == np.float32 and audio.shape == (len(sounds), 2, 800)

        settings = {(s["note"], s["velocity"], s["duration"], s["seconds"], s["rate"], s["shard"]) for s in sounds}
        assert settings == {(60, 100, 1.0, 0.1, 8000, m["shard"])}

        again = kivo.render_batch(raw, note=60, velocity=100, duration=1.0, seconds=0.1, sample_rate=8000,
                                  seeds=[s["seed"] for s in sounds])
        assert again.tobytes() == audio.tobytes()
        assert np.array_equal(kivo.patch_values(raw)[1], [s["normalised"] for s in sounds])

        indices += [s["index"] for s in sounds]
        seeds += [s["seed"] for s in sounds]

    assert indices == list(range(10))
    assert len(set(seeds)) == 10


def test_random_patches_cover_every_range(kivo):
    parameters = kivo.parameters()
    patches = dataset.draw_patches(parameters, 3, 0, 4000)

    for column, p in enumerate(parameters):
        values = patches[:, column]
        assert p["min"] <= values.min() and values.max() <= p["max"], p["id"]

        if p["kind"] == "float":
            span = p["max"] - p["min"]
            assert values.min() < p["min"] + 0.01 * span and values.max() > p["max"] - 0.01 * span, p["id"]
        else:
            assert set(values) == set(np.arange(p["min"], p["max"] + 1)), p["id"]


def test_random_patches_depend_on_seed_and_shard_only(kivo):
    parameters = kivo.parameters()
    ten = dataset.draw_patches(parameters, 3, 5, 10)

    assert np.array_equal(dataset.draw_patches(parameters, 3, 5, 4), ten[:4])
    assert not np.array_equal(dataset.draw_patches(parameters, 3, 6, 10), ten)
    assert not np.array_equal(dataset.draw_patches(parameters, 4, 5, 10), ten)


def test_a_shorter_data_set_is_a_prefix(run_module, small, tmp_path):
    out = tmp_path / "ds"
    build(run_module, out, SMALL, "--count", "6")

    assert (out / "shard-00000.npy").read_bytes() == (small / "shard-00000.npy").read_bytes()
    assert np.array_equal(np.load(out / "shard-00001.npy"), np.load(small / "shard-00001.npy")[:2])
    assert [s for m in manifests(out) for s in m["sounds"]] == [s for m in manifests(small) for s in m["sounds"]][:6]


@pytest.mark.parametrize("count", [None, 6])
def test_a_patch_table_renders_like_the_same_random_patches(run_module, small, tmp_path, count):
    np.save(tmp_path / "table.npy", raw_table(small))
    out = tmp_path / "ds"
    build(run_module, out, SMALL, *options({}, count=count, patches=tmp_path / "table.npy"))

    used = raw_table(small)[: count or 10]
    assert np.array_equal(raw_table(out), used)

    if count is None:  # same sounds, same noise seeds: the same samples
        for name in ("shard-00000.npy", "shard-00001.npy", "shard-00002.npy"):
            assert (out / name).read_bytes() == (small / name).read_bytes()


@pytest.mark.parametrize("how", ["pipe", "pipe with --progress", "terminal"])
def test_progress_only_on_a_terminal_or_when_asked(run_module, tmp_path, how):
    if how == "terminal":
        controller, terminal = os.openpty()
        try:
            result = run_module("kivo.dataset", "--out", tmp_path / "ds", *options(SMALL), stderr=terminal,
                                capture_output=False)
        finally:
            os.close(terminal)
        shown = b""
        try:
            while chunk := os.read(controller, 4096):
                shown += chunk
        except OSError:  # EIO once the terminal side is closed and drained
            pass
        os.close(controller)
        shown = shown.decode()
        assert "\r" in shown and "3/3 shards" in shown and "sounds/s" in shown
    else:
        result = run_module("kivo.dataset", "--out", tmp_path / "ds", *options(SMALL, progress=how != "pipe"))
        shown = result.stderr
        assert shown.splitlines() == ([] if how == "pipe" else
                                      [f"kivo.dataset: shard {k} written ({k + 1}/3)" for k in range(3)])

    assert result.returncode == 0
    assert "Traceback" not in shown


# ---------------------------------------------------------------------------------------------
# The same bytes whatever renders them, and after damage or interruption


def test_two_processes_write_the_same_bytes(run_module, small, tmp_path):
    out = tmp_path / "ds"
    build(run_module, out, SMALL, "--workers", "2")
    assert files(out) == files(small)


def _truncate(path):
    os.truncate(path, os.path.getsize(path) // 2)


DAMAGE = {
    "audio deleted": (lambda d: os.remove(d / "shard-00001.npy"), {1}),
    "audio truncated": (lambda d: _truncate(d / "shard-00001.npy"), {1}),
    "audio of another shape": (lambda d: np.save(d / "shard-00001.npy", np.zeros((4, 2, 799), np.float32)), {1}),
    "manifest deleted": (lambda d: os.remove(d / "shard-00002.json"), {2}),
    "manifest cut short": (lambda d: _truncate(d / "shard-00002.json"), {2}),
    "manifest of another data set": (
        lambda d: (d / "shard-00000.json").write_text(
            (d / "shard-00000.json").read_text().replace('"fingerprint": "', '"fingerprint": "0')), {0}),
    "stray temporaries": (lambda d: [(d / n).write_bytes(b"partial") for n in
                                     (".shard-00001.npy.k2j4.tmp", ".dataset.json.x1.tmp")], set()),
}


@pytest.mark.parametrize("damage", DAMAGE.keys())
def test_a_resumed_run_redoes_only_damaged_shards(run_module, small, tmp_path, damage):
    out = tmp_path / "ds"
    shutil.copytree(small, out)
    harm, redone = DAMAGE[damage]
    harm(out)
    inodes = {n: os.stat(out / n).st_ino for n in os.listdir(out)}

    build(run_module, out, SMALL)

    assert files(out) == files(small)
    for shard in set(range(3)) - redone:
        for name in dataset.shard_files(shard):
            assert os.stat(out / name).st_ino == inodes[name], f"{name} was written again"


@pytest.mark.parametrize("workers", [1, 2])
def test_a_shard_that_cannot_be_written_fails_cleanly(run_module, small, tmp_path, workers):
    out = tmp_path / "ds"
    shutil.copytree(small, out)
    os.remove(out / "shard-00001.npy")
    (out / "shard-00001.npy").mkdir()  # in the way of the rename

    result = run_module("kivo.dataset", "--out", out, *options(SMALL, workers=workers))

    assert result.returncode == 1
    assert [line.startswith("kivo.dataset: error: shard 1: ") for line in result.stderr.splitlines()] == [True]
    assert sorted(os.listdir(out)) == sorted(os.listdir(small))  # no temporaries left


def test_ctrl_c_keeps_complete_shards_and_resumes(run_module, children, child_env, long, tmp_path):
    out = tmp_path / "ds"
    with open(tmp_path / "run.log", "w") as log:
        run = children([sys.executable, "-m", "kivo.dataset", "--out", str(out), *options(LONG, workers=2)],
                       env=child_env, stdout=log, stderr=log)
    wait_for(lambda: a_manifest_exists(out), "the first shard")
    assert run.poll() is None, "the run ended before it could be interrupted; make LONG longer"

    run.send_signal(signal.SIGINT)
    assert run.wait(timeout=WAIT_LIMIT) == 130
    message = (tmp_path / "run.log").read_text().splitlines()
    assert len(message) == 1 and "interrupted" in message[0]

    # What is left is a subset of the finished data set, temporaries and half shards excluded.
    left = files(out)
    complete = files(long)
    assert left.keys() < complete.keys()
    assert all(left[name] == complete[name] for name in left)

    build(run_module, out, LONG)
    assert files(out) == complete


# ---------------------------------------------------------------------------------------------
# Refusals


def _rows(kivo, n, **values):
    parameters = kivo.parameters()
    row = [values.get(p["id"], p["default"]) for p in parameters]
    return np.array([row] * n)


def _save(tmp_path, array):
    np.save(tmp_path / "table.npy", array)
    return tmp_path / "table.npy"


def _a_file(tmp_path):
    (tmp_path / "file").write_text("not a folder")
    return tmp_path / "file"


def _shards_only(tmp_path):
    (tmp_path / "ds").mkdir()
    (tmp_path / "ds" / "shard-00000.npy").write_bytes(b"someone else's")
    return tmp_path / "ds"


def _foreign_description(tmp_path):
    (tmp_path / "ds").mkdir()
    (tmp_path / "ds" / "dataset.json").write_text("[1, 2, 3]")
    return tmp_path / "ds"


# (changes to SMALL, made from tmp_path and the module) -> a fragment of the one-line message
BAD = {
    "negative count": (lambda t, k: {"count": -3}, "--count must be at least 1"),
    "zero count": (lambda t, k: {"count": 0}, "--count must be at least 1"),
    "count not a number": (lambda t, k: {"count": "many"}, "invalid int value: 'many'"),
    "no count, no table": (lambda t, k: {"count": None}, "give --count"),
    "negative seed": (lambda t, k: {"seed": -1}, "--seed must be 0 or more"),
    "note 128": (lambda t, k: {"note": 128}, "--note"),
    "velocity 0": (lambda t, k: {"velocity": 0}, "--velocity"),
    "no length": (lambda t, k: {"seconds": 0}, "--seconds"),
    "length not a number": (lambda t, k: {"seconds": "nan"}, "--seconds"),
    "negative duration": (lambda t, k: {"duration": -1}, "--duration"),
    "rate the synth refuses": (lambda t, k: {"rate": 100}, "100"),
    "length the synth refuses": (lambda t, k: {"seconds": 4000}, "4000"),
    "zero shard size": (lambda t, k: {"shard-size": 0}, "--shard-size"),
    "zero workers": (lambda t, k: {"workers": 0}, "--workers"),
    "scheduler without scheme": (lambda t, k: {"scheduler": "localhost:8786"}, "tcp://HOST:PORT"),
    "scheduler without port": (lambda t, k: {"scheduler": "tcp://127.0.0.1"}, "tcp://HOST:PORT"),
    "workers and scheduler": (lambda t, k: {"workers": 2, "scheduler": "tcp://127.0.0.1:1"}, "not allowed with"),
    "unknown option": (lambda t, k: {"bogus": True}, "unrecognized arguments: --bogus"),
    "table missing": (lambda t, k: {"patches": t / "missing.npy"}, "cannot read --patches"),
    "table not .npy": (lambda t, k: {"patches": _a_file(t)}, "not a plain .npy"),
    "table of 16 columns": (lambda t, k: {"patches": _save(t, np.zeros((3, 16)))}, "(rows, 17)"),
    "table value out of range": (lambda t, k: {"patches": _save(t, _rows(k, 3, attack=99.0)), "count": None},
                                 "attack"),
    "table value not finite": (lambda t, k: {"patches": _save(t, _rows(k, 3, cutoff=np.nan)), "count": None},
                               "not finite"),
    "table shorter than count": (lambda t, k: {"patches": _save(t, _rows(k, 3))}, "more than the 3 rows"),
    "out inside a file": (lambda t, k: {"out": _a_file(t) / "ds"}, "cannot make --out"),
    "out is a file": (lambda t, k: {"out": _a_file(t)}, "not a folder"),
    "out holds shards only": (lambda t, k: {"out": _shards_only(t)}, "no dataset.json"),
    "out holds another description": (lambda t, k: {"out": _foreign_description(t)}, "not a data set description"),
    "scheduler not reachable": (lambda t, k: {"scheduler": "tcp://127.0.0.1:1", "connect-timeout": 1},
                                "cannot reach the scheduler"),
}

CASES = [pytest.param(case, marks=needs_distributed) if case == "scheduler not reachable" else case for case in BAD]


def _refusal(run_module, tmp_path, settings):
    before = snapshot(tmp_path)
    result = run_module("kivo.dataset", *options(settings))
    lines = result.stderr.splitlines()

    assert result.returncode == 2, result.stderr
    assert len(lines) == 1 and lines[0].startswith("kivo.dataset: error: "), result.stderr
    assert result.stdout == ""
    assert snapshot(tmp_path) == before  # nothing made, nothing changed
    return lines[0]


@pytest.mark.parametrize("case", CASES)
def test_bad_input_is_one_line_and_status_2(kivo, run_module, tmp_path, case):
    make, fragment = BAD[case]
    changes = make(tmp_path, kivo)
    message = _refusal(run_module, tmp_path, {"out": tmp_path / "ds", **SMALL, **changes})
    assert fragment in message


OTHER_ARGUMENTS = {
    "seed": {"seed": 8}, "count": {"count": 11}, "seconds": {"seconds": 0.2}, "shard_size": {"shard-size": 5},
    "note": {"note": 61}, "velocity": {"velocity": 90}, "duration": {"duration": 0.5}, "rate": {"rate": 8001},
    "patches": "table",
}


@pytest.mark.parametrize("key", OTHER_ARGUMENTS.keys())
def test_a_data_set_with_other_arguments_is_left_alone(run_module, small, tmp_path, key):
    shutil.copytree(small, tmp_path / "ds")
    changes = OTHER_ARGUMENTS[key]

    if changes == "table":
        changes = {"patches": _save(tmp_path, raw_table(small))}

    message = _refusal(run_module, tmp_path, {"out": tmp_path / "ds", **SMALL, **changes})
    assert "other arguments" in message and f"{key} " in message


# ---------------------------------------------------------------------------------------------
# Dask


def start_cluster(children, child_env, folder, workers):
    """A scheduler and `workers` single-thread workers on 127.0.0.1, each its own process.
    Returns (address, worker processes); the `children` fixture ends them all."""
    folder.mkdir()
    scheduler_file = folder / "scheduler.json"

    def address():
        try:
            return json.loads(scheduler_file.read_text())["address"]
        except (OSError, ValueError, KeyError):  # not there yet, or half written
            return None

    with open(folder / "cluster.log", "w") as log:
        children([sys.executable, "-m", "distributed.cli.dask_scheduler", "--host", "127.0.0.1", "--port", "0",
                  "--no-dashboard", "--scheduler-file", str(scheduler_file)], env=child_env, stdout=log, stderr=log)
        wait_for(address, "the scheduler")
        procs = [children([sys.executable, "-m", "distributed.cli.dask_worker", "--scheduler-file",
                           str(scheduler_file), "--nthreads", "1", "--no-nanny", "--no-dashboard",
                           "--host", "127.0.0.1", "--local-directory", str(folder / f"worker-{i}")],
                          env=child_env, stdout=log, stderr=log)
                 for i in range(workers)]

    with distributed.Client(address(), timeout="60s", set_as_default=False) as client:
        client.wait_for_workers(workers, timeout=WAIT_LIMIT)

    return address(), procs


@needs_distributed
def test_dask_writes_the_same_bytes(run_module, children, child_env, small, tmp_path):
    address, _ = start_cluster(children, child_env, tmp_path / "cluster", 2)
    out = tmp_path / "ds"
    build(run_module, out, SMALL, "--scheduler", address)
    assert files(out) == files(small)


@needs_distributed
def test_dask_survives_a_killed_worker(run_module, children, child_env, long, tmp_path):
    address, workers = start_cluster(children, child_env, tmp_path / "cluster", 2)
    out = tmp_path / "ds"
    with open(tmp_path / "run.log", "w") as log:
        run = children([sys.executable, "-m", "kivo.dataset", "--out", str(out), *options(LONG),
                        "--scheduler", address], env=child_env, stdout=log, stderr=log)
    wait_for(lambda: a_manifest_exists(out), "the first shard")
    assert run.poll() is None, "the run ended before a worker could be killed; make LONG longer"

    workers[1].kill()  # SIGKILL: no goodbye to the scheduler, a half-written shard maybe
    workers[1].wait(timeout=10)

    assert run.wait(timeout=WAIT_LIMIT) == 0, (tmp_path / "run.log").read_text()
    assert files(out) == files(long)

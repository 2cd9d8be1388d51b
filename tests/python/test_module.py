"""The kivo module against the kivo tool and against itself: renders byte for byte equal to
`kivo render` (the same processor, driven the same way), render_batch equal to Synth, errors as
one-line ValueErrors, hostile input refused without crashing, the GIL released while rendering."""

import os
import struct
import subprocess
import threading

import numpy as np
import pytest

KIVO_TOOL = os.environ.get("KIVO_TOOL")


def write_midi(path, notes, ticks_per_quarter=480):
    """A format-0 Standard MIDI File at 120 bpm (a tick is 1/960 s): notes are
    (note, velocity, start_s, duration_s), on whole ticks."""
    events = []
    for note, velocity, start, duration in notes:
        events.append((round(start * 960), 0x90, note, velocity))
        events.append((round((start + duration) * 960), 0x80, note, 0))
    events.sort(key=lambda e: (e[0], e[1] != 0x80))

    def varlen(value):
        out = [value & 0x7F]
        value >>= 7
        while value:
            out.insert(0, (value & 0x7F) | 0x80)
            value >>= 7
        return bytes(out)

    track, now = b"", 0
    for tick, status, data1, data2 in events:
        track += varlen(tick - now) + bytes([status, data1, data2])
        now = tick
    track += b"\x00\xff\x2f\x00"
    with open(path, "wb") as f:
        f.write(b"MThd" + struct.pack(">IHHH", 6, 0, 1, ticks_per_quarter))
        f.write(b"MTrk" + struct.pack(">I", len(track)) + track)


def read_float_wav(path):
    """The samples of a 32-bit float WAV as (channels, frames)."""
    data = open(path, "rb").read()
    assert data[:4] == b"RIFF" and data[8:12] == b"WAVE"
    pos, channels = 12, None
    while pos < len(data):
        chunk, size = data[pos:pos + 4], struct.unpack("<I", data[pos + 4:pos + 8])[0]
        body = data[pos + 8:pos + 8 + size]
        if chunk == b"fmt ":
            channels = struct.unpack("<H", body[2:4])[0]
            assert struct.unpack("<H", body[14:16])[0] == 32
        elif chunk == b"data":
            return np.frombuffer(body, dtype="<f4").reshape(-1, channels).T.copy()
        pos += 8 + size + (size & 1)
    raise AssertionError("no data chunk")


def kivo_render(tmp_path, midi, *options):
    assert KIVO_TOOL, "KIVO_TOOL names the kivo program (CTest sets it)"
    out = tmp_path / "out.wav"
    subprocess.run([KIVO_TOOL, "render", str(midi), "-o", str(out), "--bits", "32", "-q", *options],
                   check=True, timeout=300)
    return read_float_wav(out)


def random_patches(kivo, count, seed):
    rng = np.random.default_rng(seed)
    columns = []
    for p in kivo.parameters():
        if p["kind"] == "float":
            columns.append(rng.uniform(p["min"], p["max"], count))
        else:
            columns.append(rng.integers(int(p["min"]), int(p["max"]) + 1, count).astype(float))
    return np.stack(columns, axis=1)


def test_tables(kivo):
    table = kivo.parameters()
    assert [p["id"] for p in table][:4] == ["attack", "decay", "sustain", "release"] and len(table) == 17
    kinds = {p["id"]: p["kind"] for p in table}
    assert (kinds["waveform"], kinds["voices"], kinds["noiseEnable"], kinds["cutoff"]) == ("choice", "int", "bool", "float")
    waveform = next(p for p in table if p["id"] == "waveform")
    assert waveform["choices"] == ["Sine", "Saw", "Square", "Triangle"]
    assert all(p["min"] <= p["default"] <= p["max"] for p in table)
    presets = kivo.presets()
    assert len(presets) == 36 and ("Warm Pad", "Pad") in presets
    assert kivo.__version__.count(".") == 2


def test_set_takes_numbers_and_texts_and_refuses_bad_values_whole(kivo):
    synth = kivo.Synth(seed=1)
    synth.set(waveform="Square", noiseEnable=True, cutoff=1234.5, voices=np.int64(5), attack=0.123)
    values = synth.values
    assert (values["waveform"], values["noiseEnable"], values["voices"]) == (2.0, 1.0, 5.0)
    assert values["cutoff"] == pytest.approx(1234.5) and values["attack"] == pytest.approx(0.12, abs=1e-6)

    cases = [
        ({"cutof": 100}, "unknown parameter"),
        ({"cutoff": 5}, "outside the range"),
        ({"voices": 2.5}, "not a whole number"),
        ({"waveform": "Noise"}, "cannot read"),
        ({"cutoff": float("nan")}, "outside the range"),
        ({"cutoff": [1]}, "must be a number"),
    ]
    for settings, message in cases:
        with pytest.raises(ValueError, match=message) as error:
            synth.set(attack=2.0, **settings)
        assert "\n" not in str(error.value)
    assert synth.values == values, "a refused call changes nothing"


def test_render_notes_and_render_midi_equal_kivo_render(kivo, tmp_path):
    notes = [(48, 100, 0.0, 0.5), (55, 80, 0.25, 0.5), (64, 127, 0.5, 0.25)]
    midi = tmp_path / "notes.mid"
    write_midi(midi, notes)
    settings = {"waveform": "Saw", "noiseEnable": 1, "cutoff": 900, "voices": 4, "release": 0.3}

    synth = kivo.Synth(sample_rate=44100, seed=7)
    synth.set(**settings)
    expected = kivo_render(tmp_path, midi, "--rate", "44100", "--seed", "7", "--tail", "0.5",
                           *[f"--set={k}={v}" for k, v in settings.items()])

    from_notes = synth.render_notes(notes, tail=0.5)
    from_midi = synth.render_midi(str(midi), tail=0.5)
    assert from_notes.dtype == np.float32 and from_notes.shape == expected.shape
    assert from_notes.tobytes() == expected.tobytes()
    assert from_midi.tobytes() == expected.tobytes()
    assert np.abs(expected).max() > 0.01

    # Each call starts from silence; seconds gives the whole length.
    assert synth.render_notes(notes, tail=0.5).tobytes() == expected.tobytes()
    assert synth.render_notes(notes, seconds=0.3).shape == (2, round(0.3 * 44100))

    # Changes during the render, as --at applies them.
    at = kivo_render(tmp_path, midi, "--rate", "44100", "--seed", "7", "--tail", "0.5", "--at", "0.3:cutoff=300",
                     "--at", "0.6:waveform=Sine", *[f"--set={k}={v}" for k, v in settings.items()])
    assert synth.render_midi(str(midi), tail=0.5, at=[(0.3, "cutoff", 300), (0.6, "waveform", "Sine")]).tobytes() == at.tobytes()


def test_presets_and_states(kivo, tmp_path):
    synth = kivo.Synth(seed=3)
    synth.load_preset("warm pad")
    state = synth.state()
    other = kivo.Synth(seed=3)
    other.load_state(state)
    assert other.values == synth.values and other.state() == state
    with pytest.raises(ValueError, match="no factory sound"):
        synth.load_preset("Not A Sound")

    hostile = [b"", b"\x00" * 3, b"garbage that is not a state", state[: len(state) // 2],
               b"\x01\xff\xff\xff\x7f" + b"A" * 64, state[:8] + b"\xff" * 32]
    for blob in hostile:
        with pytest.raises(ValueError, match="not a readable Kivo Synth state"):
            other.load_state(blob)
    assert other.values == synth.values


def test_render_midi_errors(kivo, tmp_path):
    synth = kivo.Synth()
    not_midi = tmp_path / "not.mid"
    not_midi.write_bytes(b"MThd garbage")
    for path, message in [(tmp_path / "missing.mid", "does not exist"), (tmp_path, "directory"), (not_midi, "")]:
        with pytest.raises(ValueError, match=message):
            synth.render_midi(str(path))
    write_midi(tmp_path / "ok.mid", [(60, 100, 0.0, 0.1)])
    for at, message in [([(0.0, "nope", 1)], "unknown parameter"), ([(-1.0, "cutoff", 100)], "negative"),
                        ([(99.0, "cutoff", 100)], "after the end"), ([(0.0, "cutoff")], "seconds, id, value")]:
        with pytest.raises(ValueError, match=message):
            synth.render_midi(str(tmp_path / "ok.mid"), at=at)
    for bad in [dict(notes=[(128, 100, 0, 1)]), dict(notes=[(60, 0, 0, 1)]), dict(notes=[(60, 100, -1, 1)]),
                dict(notes=[(60, 100, 0, 1)], seconds=0)]:
        with pytest.raises(ValueError):
            synth.render_notes(**bad)
    for bad in [dict(sample_rate=100), dict(block_size=0)]:
        with pytest.raises(ValueError):
            kivo.Synth(**bad)


def test_render_batch_equals_synth_and_kivo_render(kivo, tmp_path):
    patches = random_patches(kivo, 11, seed=5)
    patches[:, 0] = np.minimum(patches[:, 0], 0.2)   # attacks short enough to hear within the note
    seeds = np.arange(11) * 1000 + 1
    batch = kivo.render_batch(patches, note=57, velocity=90, duration=0.3, seconds=0.6, sample_rate=22050, seeds=seeds)
    assert batch.shape == (11, 2, round(0.6 * 22050)) and batch.dtype == np.float32

    ids = [p["id"] for p in kivo.parameters()]
    for i in range(11):
        synth = kivo.Synth(sample_rate=22050, seed=int(seeds[i]))
        synth.set(**dict(zip(ids, patches[i])))
        single = synth.render_notes([(57, 90, 0.0, 0.3)], seconds=0.6)
        assert single.tobytes() == batch[i].tobytes(), f"sound {i}"

    # Sound 0 through the kivo tool: the values the synth holds, as --set options.
    raw, normalised = kivo.patch_values(patches[:1])
    assert np.all((0 <= normalised) & (normalised <= 1))
    write_midi(tmp_path / "one.mid", [(57, 90, 0.0, 0.3)])
    wav = kivo_render(tmp_path, tmp_path / "one.mid", "--rate", "22050", "--seed", str(seeds[0]), "--tail", "0.3",
                      *[f"--set={k}={float(np.float32(v))!r}" for k, v in zip(ids, raw[0])])
    assert wav.tobytes() == batch[0].tobytes()

    # Dicts with texts and missing values (defaults), and the default seeds (0).
    as_dicts = kivo.render_batch([{"waveform": "Triangle", "cutoff": 700}, {}], seconds=0.2, sample_rate=8000)
    synth = kivo.Synth(sample_rate=8000, seed=0)
    synth.set(waveform="Triangle", cutoff=700)
    assert as_dicts[0].tobytes() == synth.render_notes([(60, 100, 0.0, 1.0)], seconds=0.2).tobytes()


def test_render_batch_errors(kivo):
    good = random_patches(kivo, 2, seed=1)
    cases = [
        (dict(patches=good[:, :16]), "(N, 17)"),
        (dict(patches=np.where(np.arange(17) == 4, 1e6, good)), "patch 0: value .* outside the range of 'cutoff'"),
        (dict(patches=[{"nope": 1}]), "patch 0: unknown parameter"),
        (dict(patches=good, seeds=[1]), "one integer per patch"),
        (dict(patches=good, note=200), "note 200"),
        (dict(patches=good, velocity=0), "velocity 0"),
        (dict(patches=good, seconds=-1), "length"),
        (dict(patches=good, sample_rate=1), "sample rate"),
        (dict(patches=good, threads=0), "threads"),
        (dict(patches=np.tile(good, (200, 1)), seconds=3600, sample_rate=384000), "smaller batches"),
    ]
    for arguments, message in cases:
        with pytest.raises(ValueError, match=message):
            kivo.render_batch(**arguments)
    assert kivo.render_batch(np.zeros((0, 17)), seconds=0.1).shape == (0, 2, 4410)

    # out=: filled in place when it fits, refused otherwise.
    out = np.full((2, 2, 441), np.nan, dtype=np.float32)
    assert kivo.render_batch(good, seconds=0.01, out=out) is out
    assert out.tobytes() == kivo.render_batch(good, seconds=0.01).tobytes()
    for bad in [np.zeros((2, 2, 440), np.float32), np.zeros((2, 2, 441), np.float64),
                np.zeros((2, 441, 2), np.float32).transpose(0, 2, 1), np.zeros((2, 2, 441), np.float32)[:, :, :]]:
        if bad.flags.writeable and bad.flags.c_contiguous and bad.dtype == np.float32 and bad.shape == (2, 2, 441):
            bad.flags.writeable = False
        with pytest.raises(ValueError, match="out must be"):
            kivo.render_batch(good, seconds=0.01, out=bad)


def test_rendering_releases_the_gil(kivo):
    patches = random_patches(kivo, 64, seed=2)
    started, done = threading.Event(), threading.Event()

    def work():
        started.set()
        kivo.render_batch(patches, seconds=2.0, threads=1)
        done.set()

    worker = threading.Thread(target=work)
    worker.start()
    started.wait()
    spins = 0
    while not done.is_set():
        spins += 1
    worker.join()
    # Held through the render, the lock would leave this thread a few switch intervals at most.
    assert spins > 100000

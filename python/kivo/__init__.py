"""Kivo Synth in Python: render its sounds straight into numpy arrays.

    import kivo
    synth = kivo.Synth(sample_rate=48000, seed=1)
    synth.load_preset("Warm Pad")
    audio = synth.render_notes([(60, 100, 0.0, 1.0)])      # float32, shape (2, frames)

    patches = numpy.array([...])                              # (N, 17) raw values, parameter order
    sounds = kivo.render_batch(patches, note=60, seconds=4.0) # float32, shape (N, 2, frames)

Every render is exact and reproducible: the same call gives the same bytes, and a sound equals
what the plug-in and `kivo render` produce for the same notes, values, sample rate and seed.
Rendering releases the GIL. Bad input raises ValueError with a one-line message.

kivo.Synth(sample_rate=48000, block_size=512, seed=None)
    The plug-in's processor. seed: the noise generators' seed; None draws one at construction
    (see .seed), so that every render of one Synth gives the same samples.
    .set(**values)           raw values in the parameter's units, or texts ("Saw", "on")
    .load_preset(name)       a factory sound (kivo.presets())
    .values                  dict of the seventeen raw values as the synth holds them
    .state() / .load_state(bytes)   the plug-in's saved state
    .render_midi(path, tail=2.0, at=[(seconds, id, value), ...])
    .render_notes([(note, velocity, start_s, duration_s), ...], seconds=None, tail=2.0)
        Each render starts from silence. Without seconds, the length is the last note-off plus
        tail; with it, seconds is the whole length.

kivo.render_batch(patches, note=60, velocity=100, duration=1.0, seconds=4.0,
                  sample_rate=44100, seeds=None, threads=None, block_size=512, out=None)
    One note per patch, each patch its own sound, rendered side by side. patches: an (N, 17)
    array of raw values in the order of kivo.parameters(), or a list of dicts (missing values
    take their defaults). seeds: one noise seed per sound (None: 0 for all). threads: None uses
    every core. block_size: the host block the sounds are rendered as (a voice whose envelope
    ends inside a block lets its filter ring to the end of that block). out: a float32 array of
    the result's shape to fill instead of a new one (reusing one saves the memory's first-touch
    cost). Sound i equals Synth(sample_rate, block_size, seed=seeds[i]) given .set(**patch_i)
    and .render_notes([(note, velocity, 0.0, duration)], seconds=seconds).

kivo.patch_values(patches) -> (raw, normalised)
    The values a synth really holds for each patch (float parameters move in steps of 0.01),
    and their 0-1 forms, as two (N, 17) float64 arrays.

kivo.parameters(), kivo.presets(), kivo.__version__
"""

from ._kivo import (  # noqa: F401
    Synth,
    __version__,
    parameters,
    patch_values,
    presets,
    render_batch,
)

__all__ = ["Synth", "parameters", "patch_values", "presets", "render_batch", "__version__"]

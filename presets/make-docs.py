#!/usr/bin/env python3
"""Writes docs/presets.md from presets/factory-presets.json (run from the repository's top)."""
import json

bank = json.load(open('presets/factory-presets.json'))['presets']
lines = [
    '# Factory sounds',
    '',
    'Kivo Synth ships these sounds as LV2 presets inside its bundle, as VST3 preset files',
    '(`/usr/share/vst3/presets/Kivo Audio/Kivo Synth/` from the package, `~/.vst3/presets/Kivo Audio/Kivo Synth/`',
    'from `cmake --build build --target install-user-plugins`) and, for the Standalone app\'s Options →',
    '"Load a saved state...", as saved states `<Category>/<Name>.kivostate` (in `/usr/share/kivo-synth/presets/`',
    'from the package, `~/.local/share/kivo-synth/presets/` from `install-user-plugins`); `kivo presets` lists',
    'them and `kivo render --preset NAME` plays one. How the controls shape them: [playing.md](playing.md).',
    'They are defined in `presets/factory-presets.json` and balanced',
    'on `presets/reference-phrase.mid`: every sound lies within 4 dB (RMS) of the bank\'s median and peaks at',
    '-1 dBFS or below.',
    '',
    '| Name | Category | Description |',
    '|---|---|---|',
]
for p in bank:
    lines.append('| %s | %s | %s |' % (p['name'], p['category'], p['description']))
open('docs/presets.md', 'w').write('\n'.join(lines) + '\n')

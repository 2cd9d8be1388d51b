#pragma once

// The factory bank as the README promises it: 36 sounds, by name, in the bank's order. The
// preset tests hold the bank to it, the package tests the installed preset files.
namespace factorysounds
{
    constexpr const char* names[] = {
        "Warm Pad", "Glass Pad", "Hollow Pad", "Sine Haze", "Swell Pad",
        "String Ensemble", "Chamber Strings", "Slow Strings", "Pizzicato",
        "Brass Section", "Soft Horns", "Brass Stab", "Synth Brass",
        "Saw Lead", "Square Lead", "Sine Whistle", "Resonant Lead", "Supersaw Lead",
        "Sub Bass", "Acid Bass", "Square Bass", "Fat Bass", "Pluck Bass",
        "Glass Keys", "Electric Piano", "Square Organ", "Clav", "Mallets",
        "Harp Pluck", "Synth Pluck",
        "Noise Sweep", "Radio Static", "Dissonant Cloud", "Inverted Sweep", "Wind Chimes", "Breath Flute",
    };

    constexpr int count = (int) (sizeof (names) / sizeof (names[0]));
    static_assert (count == 36);
}

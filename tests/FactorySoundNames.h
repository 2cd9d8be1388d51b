#pragma once

// The factory bank as the README promises it: 36 sounds, by name and category, in the bank's
// order. The preset tests hold the bank to it, the package tests the installed preset files.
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

    /** Each sound's category, in the same order: the folder its state file lies in. */
    constexpr const char* categories[] = {
        "Pad", "Pad", "Pad", "Pad", "Pad",
        "Strings", "Strings", "Strings", "Strings",
        "Brass", "Brass", "Brass", "Brass",
        "Lead", "Lead", "Lead", "Lead", "Lead",
        "Bass", "Bass", "Bass", "Bass", "Bass",
        "Keys", "Keys", "Keys", "Keys", "Pluck",
        "Pluck", "Pluck",
        "Effects", "Effects", "Effects", "Effects", "Effects", "Lead",
    };

    constexpr int count = (int) (sizeof (names) / sizeof (names[0]));
    static_assert (count == 36);
    static_assert ((int) (sizeof (categories) / sizeof (categories[0])) == count);
}

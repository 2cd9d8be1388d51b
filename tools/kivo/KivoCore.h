#pragma once

/** The pieces of the `kivo` command-line tool, kept apart from its argument parsing so that
    tests can drive them directly. Everything here runs on the tool's main thread.

    Text          numbers and durations read and printed
    Settings      ID=VALUE settings, timed settings, the parameter listing
    Phrases       MIDI files and the demo phrase on sample positions
    RenderPlan    every check of a render's inputs, giving the plan the rest works from
    Render        the offline render through processBlock
    WavOutput     WAV files and the disk checks before them
    StateFiles    saved states: load, save, print
    Snapshot      the editor as a PNG
    AtomicFile    the temporary-file-then-rename write every file goes through */

#include "AtomicFile.h"
#include "Phrases.h"
#include "Render.h"
#include "RenderPlan.h"
#include "Settings.h"
#include "Snapshot.h"
#include "StateFiles.h"
#include "Text.h"
#include "UsageError.h"
#include "WavOutput.h"

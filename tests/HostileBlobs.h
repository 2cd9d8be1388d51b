/*
 * Builds a list of named binary blobs for feeding to the value-tree reader, each one written field
 * by field into a memory stream. One helper runs a writer function against a fresh block and
 * stores the result under its name, so a failing test can say which blob was read. The blobs
 * follow the tree's layout of type name, property count, properties, child count and children, and
 * break it at one chosen place or carry an unusual value.
 */
#pragma once

#include <juce_core/juce_core.h>

#include <utility>
#include <vector>

/** Byte streams shaped to hurt the framework's value-tree reader: absurd counts, runaway
    nesting, sizes pointing past the end, and values no parameter should take. */
namespace hostileblobs
{
    /* Writes the terminating zero as well, because the reader finds the end of a name by it. */
    inline void putString (juce::MemoryOutputStream& out, const char* text) { out.write (text, std::strlen (text) + 1); }

    inline std::vector<std::pair<std::string, juce::MemoryBlock>> all()
    {
        std::vector<std::pair<std::string, juce::MemoryBlock>> blobs;
        auto add = [&] (const std::string& name, const std::function<void (juce::MemoryOutputStream&)>& write)
        {
            juce::MemoryBlock block;
            {
                /* The stream must be destroyed before the block is copied, since its destructor
                   trims the block to the bytes written. */
                juce::MemoryOutputStream out (block, false);
                write (out);
            }
            blobs.emplace_back (name, block);
        };

        add ("huge child count", [] (auto& out) { putString (out, "MORAVEParams"); out.writeCompressedInt (0);
                                                  out.writeCompressedInt (0x7fffffff); });
        add ("huge property count", [] (auto& out) { putString (out, "MORAVEParams"); out.writeCompressedInt (2000000000); });
        add ("negative property count", [] (auto& out) { putString (out, "T"); out.writeCompressedInt (-1); out.writeCompressedInt (0); });
        add ("negative child count", [] (auto& out) { putString (out, "T"); out.writeCompressedInt (0); out.writeCompressedInt (-5); });
        add ("deep nesting", [] (auto& out)
        {
            /* Each level takes five bytes and promises one child, so the blob is 1,000,000 bytes
               and its last promised child never comes. */
            for (int i = 0; i < 200000; ++i) { putString (out, "T"); out.writeCompressedInt (0); out.writeCompressedInt (1); }
        });
        add ("deeply nested arrays", [] (auto& out)
        {
            putString (out, "T"); out.writeCompressedInt (1); putString (out, "value");
            for (int i = 0; i < 100000; ++i) { out.writeCompressedInt (2); out.writeByte (7); out.writeCompressedInt (1); }
        });
        add ("compressed int wider than four bytes", [] (auto& out) { putString (out, "T"); out.writeByte (0x09); });
        /* Twelve is the length of the text without its zero, so the name runs to the end of the
           data. */
        add ("type without terminator", [] (auto& out) { out.write ("MORAVEParams", 12); });
        add ("empty type", [] (auto& out) { out.writeByte (0); out.writeCompressedInt (0); out.writeCompressedInt (0); });
        add ("child with empty type", [] (auto& out)
        {
            putString (out, "MORAVEParams"); out.writeCompressedInt (0); out.writeCompressedInt (1);
            out.writeByte (0); out.writeCompressedInt (0); out.writeCompressedInt (0);
        });
        add ("var size past the end", [] (auto& out)
        {
            putString (out, "PARAM"); out.writeCompressedInt (1); putString (out, "value");
            /* The declared size is a million bytes, but one type byte and four data bytes follow. */
            out.writeCompressedInt (1000000); out.writeByte (8); out.writeInt (1);
        });
        add ("string var past the end", [] (auto& out)
        {
            putString (out, "T"); out.writeCompressedInt (1); putString (out, "id");
            /* Only 8 of the declared 50 bytes exist: the type byte, six letters and the zero. */
            out.writeCompressedInt (50); out.writeByte (5); putString (out, "cutoff");
        });
        add ("empty property name", [] (auto& out)
        {
            putString (out, "T"); out.writeCompressedInt (1); out.writeByte (0);
            out.writeCompressedInt (5); out.writeByte (1); out.writeInt (3); out.writeCompressedInt (0);
        });
        add ("invalid UTF-8 in a name", [] (auto& out) { out.write ("\xff\xfe\x80", 3); out.writeByte (0);
                                                         out.writeCompressedInt (0); out.writeCompressedInt (0); });

        auto nonFinite = [] (double value)
        {
            /* Captures the value by copy, because the writer runs after nonFinite has returned. */
            return [value] (juce::MemoryOutputStream& out)
            {
                putString (out, "MORAVEParams"); out.writeCompressedInt (0); out.writeCompressedInt (1);
                putString (out, "PARAM"); out.writeCompressedInt (2);
                /* This tree is well formed, so the reader gets as far as the value. Sizes count
                   the type byte: 1 + 7 = 8 for the string, 1 + 8 = 9 for the double. */
                putString (out, "id"); out.writeCompressedInt (8); out.writeByte (5); putString (out, "cutoff");
                putString (out, "value"); out.writeCompressedInt (9); out.writeByte (4); out.writeDouble (value);
                out.writeCompressedInt (0);
            };
        };
        add ("NaN value", nonFinite (std::numeric_limits<double>::quiet_NaN()));
        add ("infinite value", nonFinite (std::numeric_limits<double>::infinity()));
        add ("empty blob", [] (auto&) {});
        return blobs;
    }
}

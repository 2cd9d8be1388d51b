/*
 * Walks a serialised value tree with a bounds-checked cursor, building nothing and giving up at
 * the first violation. checkTree reads a node's type, properties and children in stream order,
 * calling checkVar for each value and itself for each child. All of them share one Cursor that
 * only moves forward, so a check that succeeds must leave it on the first byte of the next item.
 * After a failure its position means nothing, and false is passed straight up.
 */
#include "StateStreamCheck.h"

#include <juce_core/juce_core.h>

#include <cmath>
#include <cstring>

namespace
{
    // Markers the framework writes before each serialised var.
    enum VarMarker : juce::uint8
    {
        // These values are bytes in the stream, so renumbering them would misread existing data.
        intMarker = 1, boolTrueMarker = 2, boolFalseMarker = 3, doubleMarker = 4,
        stringMarker = 5, int64Marker = 6, arrayMarker = 7, binaryMarker = 8
    };

    // Borrows the bytes without owning them. Position never passes size, because each read tests
    // the remaining length before moving; otherwise the subtraction in remaining() would wrap.
    class Cursor
    {
    public:
        Cursor (const juce::uint8* d, std::size_t n) noexcept : data (d), size (n) {}

        std::size_t remaining() const noexcept { return size - position; }

        bool readByte (juce::uint8& out) noexcept
        {
            if (remaining() < 1)
                return false;

            out = data[position++];
            return true;
        }

        bool skip (std::size_t n) noexcept
        {
            // Comparing with what is left, not testing position + n against size, avoids overflow
            // for a huge n.
            if (remaining() < n)
                return false;

            position += n;
            return true;
        }

        const juce::uint8* current() const noexcept { return data + position; }

        /** The framework's compressed int: a size byte (bit 7 = negative, low bits = 0..4 byte
            count) followed by that many little-endian bytes. */
        bool readCompressedInt (juce::int64& out) noexcept
        {
            juce::uint8 sizeByte = 0;

            if (! readByte (sizeByte))
                return false;

            const auto numBytes = (std::size_t) (sizeByte & 0x7f);

            if (numBytes > 4 || remaining() < numBytes)
                return false;

            juce::uint32 value = 0;

            for (std::size_t i = 0; i < numBytes; ++i)
                value |= (juce::uint32) data[position + i] << (8 * i);

            position += numBytes;
            // For example, 02 2C 01 gives 300 and 82 2C 01 gives -300; a lone 00 gives 0. Widening
            // to 64 bits before negating keeps the lowest 32-bit value from overflowing.
            out = (sizeByte & 0x80) != 0 ? -(juce::int64) (juce::int32) value : (juce::int64) (juce::int32) value;
            return true;
        }

        /** A NUL-terminated UTF-8 string lying wholly inside the blob; returns its length. */
        bool readString (std::size_t& length) noexcept
        {
            const auto* start = current();
            const auto* end = static_cast<const juce::uint8*> (std::memchr (start, 0, remaining()));

            if (end == nullptr)
                return false;

            length = (std::size_t) (end - start);

            // The cast to int cannot overflow because the entry point caps the blob size at the
            // int maximum.
            if (! juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (start), (int) length))
                return false;

            position += length + 1;
            return true;
        }

    private:
        const juce::uint8* data;
        std::size_t size;
        std::size_t position = 0;
    };

    bool checkVar (Cursor& in, int depthLeft) noexcept;

    /** A count that the remaining bytes could hold, at minBytesEach bytes per item. */
    bool readCount (Cursor& in, std::size_t minBytesEach, juce::int64& count) noexcept
    {
        // Ruling out negatives first makes the cast valid, and dividing avoids an overflowing
        // product. With 10 bytes left and 3 per item, at most 3 items pass.
        return in.readCompressedInt (count) && count >= 0
               && (std::size_t) count <= in.remaining() / minBytesEach;
    }

    bool checkVar (Cursor& in, int depthLeft) noexcept
    {
        juce::int64 numBytes = 0;

        if (! in.readCompressedInt (numBytes) || numBytes < 0)
            return false;

        if (numBytes == 0)
            return true;   // an empty var

        // numBytes covers the marker and its payload, so past this test reading the marker cannot
        // fail, nor can skipping the payload. A size of 5 means one marker byte and 4 payload
        // bytes.
        if ((std::size_t) numBytes > in.remaining())
            return false;

        juce::uint8 marker = 0;
        in.readByte (marker);
        const auto payload = (std::size_t) numBytes - 1;

        switch (marker)
        {
            case intMarker:        return payload == 4 && in.skip (4);
            case int64Marker:      return payload == 8 && in.skip (8);
            case boolTrueMarker:
            case boolFalseMarker:  return payload == 0;

            case doubleMarker:
            {
                if (payload != 8 || in.remaining() < 8)
                    return false;

                double value = 0;
                // The payload may be unaligned, so it is copied out instead of read through a
                // double pointer.
                std::memcpy (&value, in.current(), 8);
                value = juce::ByteOrder::swapIfBigEndian (value);
                return std::isfinite (value) && in.skip (8);
            }

            case stringMarker:
                return payload == 0
                    || (juce::CharPointer_UTF8::isValidString (reinterpret_cast<const char*> (in.current()), (int) payload)
                        && in.skip (payload));

            case binaryMarker:
                return in.skip (payload);

            case arrayMarker:
            {
                // The reader takes the elements from the stream and does not use numBytes.
                if (depthLeft <= 0)
                    return false;

                juce::int64 numElements = 0;

                // The smallest element is an empty var, a single zero size byte.
                if (! readCount (in, 1, numElements))
                    return false;

                for (juce::int64 i = 0; i < numElements; ++i)
                    if (! checkVar (in, depthLeft - 1))
                        return false;

                return true;
            }

            default:
                return in.skip (payload);   // the reader skips markers it does not know
        }
    }

    bool checkTree (Cursor& in, int depthLeft) noexcept
    {
        // The node itself uses one level: with maxDepth 1 the root may have plain properties, but
        // no children and no array values, since both are checked with depthLeft 0.
        if (depthLeft <= 0)
            return false;

        std::size_t typeLength = 0;

        if (! in.readString (typeLength) || typeLength == 0)
            return false;

        // A property is at least a one-character name, its terminator and an empty var.
        juce::int64 numProperties = 0;

        if (! readCount (in, 3, numProperties))
            return false;

        for (juce::int64 i = 0; i < numProperties; ++i)
        {
            std::size_t nameLength = 0;

            if (! in.readString (nameLength) || nameLength == 0 || ! checkVar (in, depthLeft - 1))
                return false;
        }

        // A child is at least a one-character type, its terminator and two zero counts.
        juce::int64 numChildren = 0;

        if (! readCount (in, 4, numChildren))
            return false;

        for (juce::int64 i = 0; i < numChildren; ++i)
            if (! checkTree (in, depthLeft - 1))
                return false;

        return true;
    }
}

bool isWellFormedValueTreeStream (const void* data, std::size_t sizeInBytes, int maxDepth) noexcept
{
    if (data == nullptr || sizeInBytes == 0 || sizeInBytes > (std::size_t) std::numeric_limits<int>::max())
        return false;

    Cursor in (static_cast<const juce::uint8*> (data), sizeInBytes);
    return checkTree (in, maxDepth);
}

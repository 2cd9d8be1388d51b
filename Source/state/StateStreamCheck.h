#pragma once

#include <cstddef>

/** Checks, within work proportional to its size, that a blob is one complete value tree in the
    framework's binary value-tree stream format, before the framework's reader sees it.

    The framework's reader trusts the counts inside the stream: it reserves room for any claimed
    child count, loops over any claimed property count past the end of the data, and follows
    nested children without limit. This check accepts exactly the well-formed streams: every
    count no larger than the remaining bytes could hold, every size inside the blob, strings
    terminated and valid UTF-8, numbers finite, nesting at most maxDepth levels deep.
    Unknown types, property names and extra children are accepted. Trailing bytes after the
    tree are ignored, as the reader ignores them. */
bool isWellFormedValueTreeStream (const void* data, std::size_t sizeInBytes, int maxDepth = 16) noexcept;

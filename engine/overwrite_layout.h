#pragma once

// Where each byte of a file lies while it is turned into a container (or back)
// where it lies. The two layouts share the file: the plaintext, chunk j at
// j × chunk size, and the container, whose frame j starts after the header
// and the j frames before it. A file on its way between them holds the first
// m chunks as plaintext and frames m and later at their container places;
// the bytes between the two are stale. Going towards the container, chunks
// are sealed from the last one down; each frame lands at or after the start
// of its own chunk, so writing it destroys only plaintext of chunks already
// sealed or being sealed now. Going towards the plaintext, chunks are opened
// from the first one up, and each chunk's plaintext lands at or before its
// frame. Either way nothing has to be carried in memory from one step to the
// next.

#include <algorithm>
#include <cstddef>
#include <cstdint>

namespace engine::detail {

/// A byte range of the file.
struct FileRange
{
    std::uint64_t offset = 0;
    std::uint64_t length = 0;

    std::uint64_t end() const noexcept { return offset + length; }
};

/// The sizes that fix both layouts of one file.
struct OverwritePlan
{
    std::uint64_t plain_size = 0;
    std::uint64_t chunk_size = 1;
    /// Magic, header length and header: everything before frame 0.
    std::uint64_t prefix_size = 0;
    /// Tags per frame (16, or 32 for HYBRID).
    std::uint64_t overhead = 16;
    /// Random bytes after the last frame.
    std::uint64_t trailer = 0;

    std::uint64_t chunks() const noexcept { return (plain_size + chunk_size - 1) / chunk_size; }
    /// Where chunk j's plaintext starts; j may be chunks() (the end).
    std::uint64_t plain_offset(std::uint64_t j) const noexcept
    {
        return std::min(j * chunk_size, plain_size);
    }
    std::uint64_t chunk_length(std::uint64_t j) const noexcept
    {
        return plain_offset(j + 1) - plain_offset(j);
    }
    /// Where frame j (its length field) starts; frame chunks() is the end of the frames.
    std::uint64_t frame_offset(std::uint64_t j) const noexcept
    {
        return prefix_size + j * (4 + overhead) + plain_offset(j);
    }
    std::uint64_t frames_end() const noexcept { return frame_offset(chunks()); }
    std::uint64_t container_size() const noexcept { return frames_end() + trailer; }
    /// The container bytes of chunks [first, end): the frames, and the prefix
    /// too when the range starts at chunk 0.
    FileRange region(std::uint64_t first, std::uint64_t end) const noexcept
    {
        const std::uint64_t from = first == 0 ? 0 : frame_offset(first);
        return {from, frame_offset(end) - from};
    }
    /// The plaintext bytes of chunks [first, end).
    FileRange plain(std::uint64_t first, std::uint64_t end) const noexcept
    {
        return {plain_offset(first), plain_offset(end) - plain_offset(first)};
    }
};

} // namespace engine::detail

#pragma once

#include <cstddef>
#include <cstdint>

namespace x::crypto::internal {

// Compresses `count` consecutive 64-byte blocks into the chaining value `state`.
using CompressBlocks = void (*)(std::uint32_t* state, const std::uint8_t* blocks,
                                std::size_t count);

void compress_blocks_portable(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);

// Uses the x86 SHA extensions; call it only when cpu_has_sha_extensions() is true.
void compress_blocks_sha_extensions(std::uint32_t* state, const std::uint8_t* blocks,
                                    std::size_t count);

bool cpu_has_sha_extensions();

// The compressor every context uses: the SHA extensions when the CPU has them, else the
// portable one. Tests swap it to run both paths.
CompressBlocks selected_compress_blocks();
void compress_blocks(std::uint32_t* state, const std::uint8_t* blocks, std::size_t count);
void select_compress_blocks(CompressBlocks compress);

}  // namespace x::crypto::internal

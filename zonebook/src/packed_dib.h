// Packed device-independent bitmaps as the page keeps them: a 40-byte
// header, the colour table and the rows in one block.
//
// The page hands its bitmap out as a 32-bit value (an interface long).  An
// address does not fit 32 bits in this process, and a caller's number must
// never be taken as an address, so the value is a token: the module keeps
// the blocks it owns under tokens and "NEW_DIB" takes back only a token of
// a live block (or the DIB's bytes in a byte array).
//
// Thread safety: the token table is guarded by one lock; a block's bytes
// are guarded by the page that owns it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "wingdi.h"

namespace zonebook {

// The block size the header describes (header, colour table, rows), or 0
// when the header is not a 40-byte one or describes no sensible block
// (negative or overflowing sizes, more than 1 GiB).
size_t PackedDibSize(const BITMAPINFOHEADER& header);

// Registers `block` of `size` bytes and answers its token (never 0).
uint32_t RegisterDib(const void* block, size_t size);
void UnregisterDib(uint32_t token);
// Copies the block of a live token into new memory (malloc), or null.
void* CopyRegisteredDib(uint32_t token, const void* own_block, bool* is_own, size_t* size);

}  // namespace zonebook

// The contract flavour of the support library: a drop-in libnyrelcsock.so
// that does what libnyrelcrypto may rely on and nothing more. Wherever the
// contract leaves a choice, it takes the one least convenient for a caller
// that a real device library could make, so that a test run against it
// shows every place where the caller leans on the stand-in's extras.
//
// What it chooses (everything else is the stand-in's own code: logger,
// random bytes, threads, timers):
//
// Allocator (slab.cpp)
//   - slab_dmalloc fills each new block with junk that changes from one
//     allocation to the next (never the same pattern, never zeros).
//   - a request for 0 bytes gets NULL from slab_dmalloc and slab_dcalloc
//     (also when the count is 0), as malloc may answer it.
//   - slab_dstrdup and slab_dstrndup abort on a NULL text (a real library
//     reads it); slab_dstrndup reads exactly the count of bytes given.
//   - a released block is overwritten with junk before it goes back, so a
//     read after release sees garbage; releasing a block that is not live
//     aborts the program.
//
// Base64 (cbase64.cpp)
//   - cbase64_encode_alloc always writes the text's length through the
//     address it is given (a NULL address crashes), returns NULL for 0
//     bytes, and ignores its flags; variants other than 1 give NULL.
//   - cbase64_decode_size and cbase64_decode take their text as a text:
//     one that holds a NUL before its length, or no NUL at it, aborts the
//     program (a device decoder may read up to the NUL).
//   - cbase64_decode_size predicts from the length alone (3 bytes per 4
//     characters, 1 or 2 for a tail of 2 or 3) and never refuses a text.
//   - cbase64_decode validates nothing: a character outside the alphabet
//     decodes to the low 6 bits of its byte, "=" included, and a 4k+1
//     length or non-zero trailing bits go unnoticed; it writes at most the
//     buffer's size, leaves the rest of the buffer as it was and returns 0.
//
// Formatted texts and string lists (cstr.cpp)
//   - cstr_asprintf returns 0 on success, not the length; on failure the
//     result pointer is NULL and the result -1.
//   - stringlist_split keeps empty parts (n separators give n + 1 parts).
//   - stringlist_join of the empty list gives NULL.
//   - stringlist_free releases the list but leaves the caller's pointer as
//     it was, dangling.
//   - strcasecmp_safe compares ASCII letters without case; a NULL text is
//     smaller than any other, two NULLs are equal.
//
// Timers (the stand-in's ctimer.cpp): a timer first fires |first_ms| after
// its set-up and then every |interval_ms|, never earlier, and only inside
// the loop calls on the thread that runs them; the unit is milliseconds.
//
// The test hooks (live-block count, allocation count, failure injection,
// release hook, log sink, live-block dump) work as in the stand-in, since
// the library never calls them.
#ifndef NYRELCSOCK_CONTRACT_H
#define NYRELCSOCK_CONTRACT_H

#include <cstddef>
#include <cstdint>

namespace contract {

// Fills |len| bytes at |out| with junk drawn from |seed|.
void fill_junk(void *out, size_t len, uint64_t seed);

}  // namespace contract

#endif  // NYRELCSOCK_CONTRACT_H

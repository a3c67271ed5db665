// The one place where a value computed in constant time from secrets is
// made public: a verdict (the tag matches, the response is right, the text
// is well-formed) that the code then branches on.
//
// In the constant-time check build (NY_CONSTANT_TIME_CHECK, run under
// valgrind's memcheck with the secrets marked undefined) declassify() marks
// the verdict defined, so that memcheck reports every branch and table
// index on the secrets themselves but not the branch on the verdict. In
// every other build it is no code at all.
#ifndef NYRELCRYPTO_CONSTANT_TIME_H
#define NYRELCRYPTO_CONSTANT_TIME_H

#ifdef NY_CONSTANT_TIME_CHECK
#include <valgrind/memcheck.h>
#endif

// Marks a function that works on secrets without branching on them. Where
// the rest of its file is in MIPS16e (the device build's cold code), such
// a function stays MIPS32: MIPS16e has no conditional move, so the compiler
// may branch there where MIPS32 selects. A function so marked is never
// inlined into MIPS16e code, nor MIPS16e code into it: every helper it calls
// inline carries the mark too.
#if defined(__mips16)
#define NY_CONSTANT_TIME_CODE __attribute__((nomips16))
#else
#define NY_CONSTANT_TIME_CODE
#endif

namespace ny {

template <typename T>
inline T declassify(T value) {
#ifdef NY_CONSTANT_TIME_CHECK
    (void)VALGRIND_MAKE_MEM_DEFINED(&value, sizeof value);
#endif
    return value;
}

}  // namespace ny

#endif  // NYRELCRYPTO_CONSTANT_TIME_H

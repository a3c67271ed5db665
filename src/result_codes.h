// The result codes of the exported functions as named constants, one for
// each row of result_codes.def, so that a function returns
// NY_JWE_DECRYPT_DOCUMENT rather than -2. The names and the one-line
// meanings live in the table only; include/nyrelcrypto.h documents them
// for callers, and a test keeps the two in step.
#ifndef NYRELCRYPTO_RESULT_CODES_H
#define NYRELCRYPTO_RESULT_CODES_H

enum ResultCode : int {
#define NY_RESULT(function, code, name, meaning) name = (code),
#include "result_codes.def"
#undef NY_RESULT
};

#endif  // NYRELCRYPTO_RESULT_CODES_H

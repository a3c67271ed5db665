// The result codes of the exported functions by name, so that a function
// returns NY_JWE_DECRYPT_DOCUMENT rather than -2: the public constants of
// nyrelcrypto_codes.h, made from the one table nyrelcrypto_codes.def.
#ifndef NYRELCRYPTO_RESULT_CODES_H
#define NYRELCRYPTO_RESULT_CODES_H

#include "nyrelcrypto_codes.h"

#endif  // NYRELCRYPTO_RESULT_CODES_H

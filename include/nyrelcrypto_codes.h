/*
 * nyrelcrypto_codes.h - the result codes of libnyrelcrypto by name.
 *
 * Every failure code of an exported function has a constant here, e.g.
 * NY_JWE_DECRYPT_A256GCM (-5) of ny_jwe_decrypt(); nyrelcrypto.h, which
 * includes this header, documents each function's codes under these names.
 * A code belongs to its function: -1 of ny_jwe_encrypt() is not -1 of
 * ny_mkcert(). 0 is success and has no name; the numbers never change.
 *
 * The names and their one-line meanings come from one table,
 * nyrelcrypto_codes.def, installed beside this header. A caller that shows
 * meanings reads the table with a macro of its own:
 *
 *     #define NY_RESULT(function, code, name, meaning) \
 *         {#function, code, meaning},
 *     static const struct {
 *         const char *function;
 *         int code;
 *         const char *meaning;
 *     } meanings[] = {
 *     #include <nyrelcrypto_codes.def>
 *     };
 *     #undef NY_RESULT
 *
 * The codes that the JWE entry points write to the log, which never reach
 * the caller, are in the table nyrelcrypto_log_codes.def, read the same
 * way with NY_LOG_CODE(routine, code, name, meaning).
 */
#ifndef NYRELCRYPTO_CODES_H
#define NYRELCRYPTO_CODES_H

enum ny_result_code {
#define NY_RESULT(function, code, name, meaning) name = (code),
#include "nyrelcrypto_codes.def"
#undef NY_RESULT
};

#endif /* NYRELCRYPTO_CODES_H */

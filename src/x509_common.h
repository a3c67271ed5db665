// What the certificate maker and the request maker share: their contexts'
// texts and key file, the subject name and the output file.
#ifndef NYRELCRYPTO_X509_COMMON_H
#define NYRELCRYPTO_X509_COMMON_H

#include <cstdio>

#include "backend_holders.h"
#include "file_writer.h"
#include "result_codes.h"
#include "x509_holders.h"

namespace ny {

// The codes of the helpers below, the same for both makers (the rows of
// nyrelcrypto_codes.def agree, as the asserts check).
constexpr int kTextRefused = NY_MKCERT_SET_COMMONNAME_EMPTY;
constexpr int kTextNoMemory = NY_MKCERT_SET_COMMONNAME_MEMORY;
constexpr int kPassphraseNoMemory = NY_MKCERT_SET_PRIVATEKEYFILE_PASSPHRASE;
constexpr int kOutputNotWritten = NY_MKCERT_WRITE;
static_assert(kTextRefused == NY_MKCERT_SET_CERTIFICATEFILE_EMPTY &&
                  kTextRefused == NY_MKCERT_SET_SAN_EMPTY &&
                  kTextRefused == NY_MKCERT_SET_PRIVATEKEYFILE_EMPTY &&
                  kTextRefused == NY_MKCSR_SET_REQUESTFILE_EMPTY &&
                  kTextRefused == NY_MKCSR_SET_COMMONNAME_EMPTY &&
                  kTextRefused == NY_MKCSR_SET_SAN_EMPTY &&
                  kTextRefused == NY_MKCSR_SET_PRIVATEKEYFILE_EMPTY,
              "the text setters refuse with one code");
static_assert(kTextNoMemory == NY_MKCERT_SET_CERTIFICATEFILE_MEMORY &&
                  kTextNoMemory == NY_MKCERT_SET_SAN_MEMORY &&
                  kTextNoMemory == NY_MKCERT_SET_PRIVATEKEYFILE_MEMORY &&
                  kTextNoMemory == NY_MKCSR_SET_REQUESTFILE_MEMORY &&
                  kTextNoMemory == NY_MKCSR_SET_COMMONNAME_MEMORY &&
                  kTextNoMemory == NY_MKCSR_SET_SAN_MEMORY &&
                  kTextNoMemory == NY_MKCSR_SET_PRIVATEKEYFILE_MEMORY,
              "the text setters report a failed copy with one code");
static_assert(kPassphraseNoMemory == NY_MKCSR_SET_PRIVATEKEYFILE_PASSPHRASE &&
                  kOutputNotWritten == NY_MKCSR_WRITE,
              "both makers give the same codes");

// Replaces the text in |*field| with a copy of |text| (allocator tags
// |file|, |line|). -1 for a NULL or empty |text| (nothing changes); -2 when
// the copy fails (the field is then NULL).
[[nodiscard]] int replace_text(char **field, const char *text, const char *file, int line);

// Wipes and releases the passphrase in |*field| and sets it to NULL.
void release_passphrase(char **field, const char *file, int line);

// Stores the key path and passphrase of a maker's context. 0; -1 and -2 as
// replace_text() for |path| (the passphrase then stays); -3 when the copy of
// a non-NULL |passphrase| fails (the field is then NULL).
[[nodiscard]] int replace_key_file(char **path_field, char **passphrase_field, const char *path,
                                   const char *passphrase, const char *file, int line);

// The private key in the PEM file |path|, decrypted with |passphrase| when
// it is encrypted, and which file it came from in |out_key_file|; null when
// the passphrase is too long (passphrase_fits()), or the file cannot be
// opened, is longer than kMaxPemFileLen or holds no key.
Ptr<EVP_PKEY> read_key_file(const char *path, const char *passphrase, FileId *out_key_file);

// Writes a maker's output file |path| through |write| (file_writer.h),
// unless |path| names the key file |key_file|, which would be replaced by
// the output. 0, or -4 (the result code of both makers).
template <typename Write>
[[nodiscard]] int write_output_file(const char *path, const FileId &key_file, Write write) {
    if (path_names(path, key_file)) return kOutputNotWritten;
    return replace_file(path, FileMode::kUmasked, write) ? 0 : kOutputNotWritten;
}

// A name of the single entry CN = |commonname|; null for a NULL text or
// when the entry cannot be built.
Ptr<X509_NAME> make_common_name(const char *commonname);

// The extension |nid| made from the caller's text |value| in |v3|; null when
// the text does not make one, or when it is a subjectAltName that may not be
// written: one without names (the syntax can build an empty one, from
// "email:copy" with no email in the subject, which RFC 5280 forbids), or a
// DNS, email or URI name with other bytes than printable ASCII (IA5 has no
// other letters, and raw UTF-8 or a control byte would be taken differently
// by every reader).
Ptr<X509_EXTENSION> make_extension(X509V3_CTX *v3, int nid, const char *value);

}  // namespace ny

#endif  // NYRELCRYPTO_X509_COMMON_H

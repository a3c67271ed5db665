// What the certificate maker and the request maker share: their contexts'
// texts and key file, the one passphrase callback handed to the backend's
// PEM readers, the subject name and the output file.
#ifndef NYRELCRYPTO_X509_COMMON_H
#define NYRELCRYPTO_X509_COMMON_H

#include <cstdio>

#include "file_writer.h"
#include "holders.h"

// Passphrase callback for PEM_read_PrivateKey: copies the text |passphrase|
// (the user argument) into |buf|, cut to |size| bytes and without a NUL, and
// returns the number of bytes copied; -1 without a passphrase, so that an
// encrypted key is refused instead of asked for on a terminal.
int key_passphrase_callback(char *buf, int size, int rwflag, void *passphrase);

namespace ny {

// Replaces the text in |*field| with a copy of |text| (allocator tags
// |file|, |line|). -1 for a NULL or empty |text| (nothing changes); -2 when
// the copy fails (the field is then NULL).
[[nodiscard]] int replace_text(char **field, const char *text, const char *file,
                               int line);

// Wipes and releases the passphrase in |*field| and sets it to NULL.
void release_passphrase(char **field, const char *file, int line);

// Stores the key path and passphrase of a maker's context. 0; -1 and -2 as
// replace_text() for |path| (the passphrase then stays); -3 when the copy of
// a non-NULL |passphrase| fails (the field is then NULL).
[[nodiscard]] int replace_key_file(char **path_field, char **passphrase_field,
                                   const char *path, const char *passphrase,
                                   const char *file, int line);

// The private key in the PEM file |path|, decrypted with |passphrase| when
// it is encrypted, and which file it came from in |out_key_file|; null when
// the passphrase is too long (passphrase_fits()), or the file cannot be
// opened or holds no key.
Ptr<EVP_PKEY> read_key_file(const char *path, const char *passphrase, FileId *out_key_file);

// Writes a maker's output file |path| through |write| (file_writer.h),
// unless |path| names the key file |key_file|, which would be replaced by
// the output. 0, or -4 (the result code of both makers).
template <typename Write>
[[nodiscard]] int write_output_file(const char *path, const FileId &key_file, Write write) {
    if (path_names(path, key_file)) return -4;
    return replace_file(path, FileMode::kUmasked, write) ? 0 : -4;
}

// A name of the single entry CN = |commonname|; null for a NULL text or
// when the entry cannot be built.
Ptr<X509_NAME> make_common_name(const char *commonname);

}  // namespace ny

#endif  // NYRELCRYPTO_X509_COMMON_H

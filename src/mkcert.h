// Internals of the self-signed certificate maker, and the pieces that the
// signing-request maker shares with it.
#ifndef NYRELCRYPTO_MKCERT_H
#define NYRELCRYPTO_MKCERT_H

#include <cstdint>
#include <cstdio>

#include "file_writer.h"
#include "holders.h"
#include "nyrelcrypto.h"

struct ny_mkcert_context {
    char *certificatefile;
    char *commonname;
    char *subjectalternativenames;
    char *privatekeyfile;
    char *passphrase;  // may be the empty text
    int32_t durationdays;
    int32_t serial;  // 0: a random serial on every ny_mkcert()
};

// Passphrase callback for PEM_read_PrivateKey: copies the text |passphrase|
// (the user argument) into |buf|, cut to |size| bytes and without a NUL, and
// returns the number of bytes copied; -1 without a passphrase, so that an
// encrypted key is refused instead of asked for on a terminal.
int key_passphrase_callback(char *buf, int size, int rwflag, void *passphrase);

// Builds the extension |nid| from |value| (x509v3_config syntax) with |cert|
// as its own issuer, and appends it to |cert|. 0 or -1.
[[nodiscard]] int add_certificate_extension(X509 *cert, int nid, const char *value);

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

#endif  // NYRELCRYPTO_MKCERT_H

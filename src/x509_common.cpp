// What the certificate maker and the request maker share.
#include "x509_common.h"

#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include "crypt_private_key.h"
#include "holders.h"

namespace ny {

int replace_text(char **field, const char *text, const char *file, int line) {
    if (text == nullptr || text[0] == '\0') return kTextRefused;
    slab_cbcontext_free(*field, file, line);
    *field = slab_dstrdup(text, file, line);
    return *field != nullptr ? 0 : kTextNoMemory;
}

void release_passphrase(char **field, const char *file, int line) {
    release_secret_text(*field, file, line);
    *field = nullptr;
}

int replace_key_file(char **path_field, char **passphrase_field, const char *path,
                     const char *passphrase, const char *file, int line) {
    int rc = replace_text(path_field, path, file, line);
    if (rc != 0) return rc;
    release_passphrase(passphrase_field, file, line);
    if (passphrase == nullptr) return 0;
    *passphrase_field = slab_dstrdup(passphrase, file, line);
    return *passphrase_field != nullptr ? 0 : kPassphraseNoMemory;
}

Ptr<EVP_PKEY> read_key_file(const char *path, const char *passphrase, FileId *out_key_file) {
    if (!passphrase_fits(passphrase)) return nullptr;
    // A regular file only, opened without waiting and close-on-exec.
    Ptr<FILE> file = open_regular_file(path);
    if (!file || !file_id_of(file.get(), out_key_file)) return nullptr;
    // The callback is always given, so the backend never prompts.
    return read_pem_private_key(file.get(), passphrase);
}

Ptr<X509_NAME> make_common_name(const char *commonname) {
    if (commonname == nullptr) return nullptr;
    Ptr<X509_NAME> name(X509_NAME_new());
    if (!name) return nullptr;
    const auto *bytes = reinterpret_cast<const unsigned char *>(commonname);
    // Taken as UTF-8: read as single bytes, a name outside ASCII would be
    // encoded twice. A text that is no UTF-8 fails here.
    if (X509_NAME_add_entry_by_txt(name.get(), "CN", MBSTRING_UTF8, bytes, -1, -1, 0) != 1)
        return nullptr;
    return name;
}

namespace {

// The IA5String of a name that has one (DNS, email, URI), else null.
const ASN1_IA5STRING *ia5_text_of(const GENERAL_NAME *name) {
    switch (name->type) {
        case GEN_DNS:
            return name->d.dNSName;
        case GEN_EMAIL:
            return name->d.rfc822Name;
        case GEN_URI:
            return name->d.uniformResourceIdentifier;
        default:
            return nullptr;
    }
}

// Whether the subjectAltName |ext|, built from the caller's text, may be
// written: it holds at least one name (the syntax can build an empty one,
// from "email:copy" with no email in the subject, which RFC 5280 forbids),
// and every name that is an IA5String (DNS, email, URI) holds printable
// ASCII only: IA5 has no other letters, and raw UTF-8 or a control byte in
// a name would be taken differently by every reader.
bool alt_names_acceptable(const X509_EXTENSION *ext) {
    Ptr<GENERAL_NAMES> names(
        static_cast<GENERAL_NAMES *>(X509V3_EXT_d2i(const_cast<X509_EXTENSION *>(ext))));
    if (!names || sk_GENERAL_NAME_num(names.get()) <= 0) return false;
    for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
        const ASN1_IA5STRING *text = ia5_text_of(sk_GENERAL_NAME_value(names.get(), i));
        if (text == nullptr) continue;
        const unsigned char *bytes = ASN1_STRING_get0_data(text);
        int len = ASN1_STRING_length(text);
        if (len <= 0) return false;
        for (int j = 0; j < len; ++j)
            if (bytes[j] < 0x20 || bytes[j] >= 0x7f) return false;
    }
    return true;
}

}  // namespace

Ptr<X509_EXTENSION> make_extension(X509V3_CTX *v3, int nid, const char *value) {
    Ptr<X509_EXTENSION> ext(X509V3_EXT_conf_nid(nullptr, v3, nid, value));
    if (ext && nid == NID_subject_alt_name && !alt_names_acceptable(ext.get())) return nullptr;
    return ext;
}

}  // namespace ny

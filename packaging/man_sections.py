"""The parts of the reference pages that the header's comments do not hold:
each function's short NAME line, the RETURN VALUE of the functions whose
results are not rows of the table of result codes, and the NOTES on
ownership, threads, logging and wiping. header-man.py reads them; a function
of the header missing from SHORT or from NOTES fails its run, so that every
new function gets its page whole.

Texts are roff-ready lines of the comments' own form: |argument| for an
argument, name() for a function of the library.
"""

# NAME: what the function does, in a few words (man-pages(7): a short line).
SHORT = {
    "ny_hash_sha256": "SHA-256 digest of a buffer",
    "ny_hash_pbkdf2_sha256": "PBKDF2-HMAC-SHA-256 key derivation",
    "ny_check_file_hash_sha1": "detect a changed file by its SHA-1",
    "json_to_jwe": "parse a JWE document",
    "free_jwe_object": "release a parsed JWE document",
    "ny_jwe_encrypt": "encrypt a text into a password-based JWE document",
    "ny_jwe_decrypt": "decrypt a password-based JWE document",
    "ny_gen_rsa_private_key": "generate an RSA key",
    "ny_write_private_key": "write an RSA key to a PEM file",
    "ny_read_private_key_from_file": "read a private key from a PEM file",
    "ny_check_private_key": "check an RSA key pair",
    "ny_gen_rsa_private_key_async": "generate and write an RSA key in the background",
    "ny_build_rsa_key_from_bn": "build an RSA key from its numbers",
    "ny_build_public_rsa_key_from_hexstrings": "build an RSA public key from hex texts",
    "ny_rsa_sign_sha256_digest": "sign a SHA-256 digest with RSA",
    "ny_check_signature": "verify an RSA signature over a digest",
    "ny_rsa_encrypt_with_cert": "encrypt a buffer with a certificate's RSA key",
    "ny_rsa_decrypt": "decrypt a buffer with an RSA private key",
    "ny_mkcert_context_alloc": "create a certificate maker's context",
    "ny_mkcert_context_free": "release a certificate maker's context",
    "ny_mkcert_set_certificatefile": "set the certificate file",
    "ny_mkcert_set_commonname": "set the certificate's common name",
    "ny_mkcert_set_subjectalternativenames": "set the certificate's subject alternative names",
    "ny_mkcert_set_privatekeyfile": "set the certificate's key file",
    "ny_mkcert_set_durationdays": "set the certificate's validity in days",
    "ny_mkcert_set_serial": "set the certificate's serial number",
    "ny_mkcert": "make and write a self-signed certificate",
    "ny_mkcsr_context_alloc": "create a signing request maker's context",
    "ny_mkcsr_context_free": "release a signing request maker's context",
    "ny_mkcsr_set_requestfile": "set the signing request's file and format",
    "ny_mkcsr_set_commonname": "set the signing request's common name",
    "ny_mkcsr_set_subjectalternativenames": "set the subject alternative names asked for",
    "ny_mkcsr_set_privatekeyfile": "set the signing request's key file",
    "ny_mkcsr": "make and write a certificate signing request",
    "ny_challenge_ctx_alloc": "create a login server's challenge context",
    "ny_challenge_ctx_free": "release a challenge context",
    "ny_challenge_new": "start a new login challenge",
    "ny_challenge_invalidate": "end a login challenge",
    "ny_challenge_get_parameters": "read the salts and counts of a challenge",
    "ny_challenge_make_string": "make a challenge's string for the client",
    "ny_challenge_find_by_response": "find the challenge that a response answers",
    "ny_challenge_calculate_long_term_hash": "long-term hash of a password",
    "ny_challenge_find_long_term_hash": "long-term hash of a password, cached",
    "ny_challenge_calculate_response": "the response a challenge expects",
    "ny_challenge_check_response": "check a client's response",
    "ny_challenge_check_hash": "check a client's response hash",
    "ny_challenge_calculate_response_ex": "compute a login response from a challenge string's fields",
    "ny_version": "the version of the library that is loaded",
    "ny_secret_free": "wipe and release a secret block",
    # The support library's calls that a caller needs.
    "slab_cbcontext_free": "release a block handed out by libnyrelcrypto",
    "ctimer_loop_run": "run the support library's timers until none remains",
    "ctimer_loop_run_once": "run the support library's due timers once",
}

# RETURN VALUE of the functions without rows in the table of result codes.
RETURNS = {
    "free_jwe_object": ["None."],
    "ny_mkcert_context_free": ["None."],
    "ny_mkcsr_context_free": ["None."],
    "ny_challenge_ctx_free": ["None."],
    "ny_secret_free": ["None."],
    "slab_cbcontext_free": ["None."],
    "ctimer_loop_run": ["None: it returns once no timer is set up."],
    "ctimer_loop_run_once": ["The number of timer callbacks run, 0 when none fell due in time."],
    "ny_gen_rsa_private_key": [
        "A new key handle, which the caller releases with EVP_PKEY_free(3); NULL when "
        "|bits| is not a size the backend generates or the generation fails."],
    "ny_build_rsa_key_from_bn": [
        "A new key handle (EVP_PKEY_free(3)), or NULL when an argument is missing or the "
        "numbers fail the key check."],
    "ny_build_public_rsa_key_from_hexstrings": [
        "A new public key handle (EVP_PKEY_free(3)), or NULL when a text is not hex or the "
        "numbers fail the public-key check."],
    "ny_check_signature": ["1 when the signature is valid, 0 otherwise, also for NULL arguments."],
    "ny_mkcert_context_alloc": ["A new context, or NULL when memory runs out."],
    "ny_mkcsr_context_alloc": ["A new context, or NULL when memory runs out."],
    "ny_challenge_ctx_alloc": ["A new context, or NULL when memory or random bytes run out."],
    "ny_challenge_new": [
        "A pointer to the slot, which stays owned by the context; NULL for a NULL context."],
    "ny_challenge_make_string": [
        "A new text, or NULL for a NULL or invalid argument or when memory runs out."],
    "ny_challenge_find_by_response": [
        "A pointer to the valid challenge (owned by the context), or NULL when no valid "
        "challenge carries that salt or the response is not of the form "
        "\"<salt>$<hash>\"."],
    "ny_challenge_calculate_long_term_hash": [
        "A new text of 64 hex digits, or NULL for a NULL argument or when memory runs out."],
    "ny_challenge_find_long_term_hash": [
        "A new text of 64 hex digits (a copy of the cached one), or NULL for a NULL argument "
        "or when memory runs out."],
    "ny_challenge_calculate_response": [
        "A new text \"<salt>$<hash>\", or NULL for a NULL or invalid argument or when memory "
        "runs out."],
    "ny_challenge_check_response": [
        "1 when the response is right for the valid challenge, else 0 (also for NULL "
        "arguments, an ended challenge or a malformed response)."],
    "ny_challenge_check_hash": [
        "1 when the hash is right for the valid challenge, else 0 (also for NULL arguments "
        "or an ended challenge)."],
    "ny_version": ["A static text such as \"0.2.0\"; never NULL."],
}

# What precedes the rows of the table on the page of a function that has
# rows; the default is "0 on success; otherwise one of:".
RETURN_LEADS = {
    "ny_check_file_hash_sha1": [
        "0 when the file is unchanged (|digest| untouched), 1 when it changed or is hashed "
        "for the first time (the new digest is in |digest|); otherwise one of:"],
    "ny_gen_rsa_private_key_async": [
        "0 when the job runs (the callback will be called once); otherwise, and the callback "
        "is then never called:"],
    "ny_rsa_decrypt": [
        "0 on success, also for a PKCS#1 v1.5 ciphertext with a bad padding (implicit "
        "rejection: the plaintext is then pseudo-random); otherwise one of:"],
}

# Codes that the table keeps, numbers never being reused, but that the
# function no longer returns.
RETIRED = {"NY_JWE_DECRYPT_MEMORY"}

THREADS_ANY = ("Threads: may run on several threads at once; buffers, texts and key handles "
               "may be shared as long as nobody changes them.")
THREADS_CTX = ("Threads: a context belongs to one thread at a time; different contexts may be "
               "used on different threads at once.")
SILENT = "Logging: writes nothing to the log; the result is the only report."
PLAIN_FREE = ("Ownership: each text handed out is a new block of the support library's "
              "allocator; release it with slab_cbcontext_free(block, __FILE__, __LINE__), "
              "never with free().")
KEY_FREE = ("Ownership: the key handle handed out is the caller's; release it with "
            "EVP_PKEY_free(3). A key handle passed in is borrowed for the call.")
KEY_BORROW = "Ownership: the key handle is borrowed for the call; the caller still owns it."
RELEASE = ("Ownership: releases the record with everything it owns and sets *|ctx| to NULL; "
           "NULL is ignored. Pointers into the record are invalid afterwards.")
SETTER = ("Ownership: the text is copied; the caller keeps its own. Wiping: a passphrase's "
          "copy is wiped when replaced and when the context is released; the caller wipes its "
          "own (OPENSSL_cleanse(3)).")
FILE_WRITE = ("Files: written to a new file in the same folder and renamed over the path only "
              "once complete: a failure leaves what was there as it was.")
CONTRACT = ("Only the device's support library's contract holds: it releases any block that "
            "libnyrelcrypto handed out, and NULL is ignored. What the stand-in does beyond "
            "that (the abort on a foreign pointer) is a development aid, not a promise.")

# NOTES: one paragraph each.
NOTES = {
    "ny_hash_sha256": [THREADS_ANY, SILENT,
                       "Wiping: the library keeps no copy of the input or the digest; the "
                       "caller wipes its own buffers when they hold secrets."],
    "ny_hash_pbkdf2_sha256": [THREADS_ANY, SILENT,
                              "Wiping: the derived key in |key| is a secret in the caller's "
                              "buffer: wipe it with OPENSSL_cleanse(3) when done. The library "
                              "keeps no copy of the password or the key."],
    "ny_check_file_hash_sha1": [THREADS_ANY, SILENT,
                                "The SHA-1 is a change detector, not a protection against a "
                                "deliberate change: it is compared with memcmp(3)."],
    "json_to_jwe": ["Ownership: the object is the caller's; release it with free_jwe_object().",
                    THREADS_ANY, SILENT],
    "free_jwe_object": ["Ownership: releases the object with everything it owns and sets "
                        "*|object| to NULL; NULL is ignored.", THREADS_ANY, SILENT],
    "ny_jwe_encrypt": ["Ownership: the document is a new block of the support library's "
                       "allocator; release it with slab_cbcontext_free(). It holds no secret.",
                       THREADS_ANY,
                       "Logging: one error line through the support library's logger when the "
                       "content encryption fails (-106); never a password, key or text.",
                       "Wiping: the content key is wiped inside the call; the caller wipes "
                       "its password and plaintext."],
    "ny_jwe_decrypt": ["Ownership: *|plaintext| and *|aad| are new blocks of the support "
                       "library's allocator, written only on 0. Set both to NULL before the "
                       "call; then they can be released whatever the result.", THREADS_ANY,
                       "Logging: one error line for every document refused (-2) or not "
                       "decrypted (-4, -5: also every wrong password); none for -1, -3 or -6. "
                       "The line names the failed step and its internal code "
                       "(nyrelcrypto_log_codes.def), never a secret.",
                       "Wiping: the plaintext is a secret: release it with "
                       "ny_secret_free(plaintext, strlen(plaintext) + 1), which wipes it first, and "
                       "the aad with slab_cbcontext_free()."],
    "ny_gen_rsa_private_key": [KEY_FREE, THREADS_ANY, SILENT],
    "ny_write_private_key": [KEY_BORROW, THREADS_ANY, SILENT, FILE_WRITE +
                             " The key file has mode 0600 whatever the umask; a symlink at "
                             "|path| is replaced, never followed."],
    "ny_read_private_key_from_file": [KEY_FREE, THREADS_ANY, SILENT,
                                      "Never prompts on a terminal: a missing passphrase for "
                                      "an encrypted key is a failure."],
    "ny_check_private_key": [KEY_BORROW, THREADS_ANY, SILENT],
    "ny_gen_rsa_private_key_async": [
        "Ownership: |path| and |passphrase| are copied; the passphrase's copy is wiped when the "
        "job ends. |user_data| is handed to the callback untouched.",
        "Threads: the key is generated on a thread of its own named \"genrsa\"; the callback "
        "runs on the thread that runs the support library's timers "
        "(ctimer_loop_run() or ctimer_loop_run_once() in the stand-in's interface), never "
        "inside this call. A program that runs no timer loop never hears of the job.",
        SILENT, FILE_WRITE],
    "ny_build_rsa_key_from_bn": [KEY_FREE + " The numbers are only read; the caller still "
                                 "owns and wipes them (BN_clear_free(3)).", THREADS_ANY, SILENT],
    "ny_build_public_rsa_key_from_hexstrings": [KEY_FREE, THREADS_ANY, SILENT],
    "ny_rsa_sign_sha256_digest": [KEY_BORROW, THREADS_ANY, SILENT],
    "ny_check_signature": [KEY_BORROW, THREADS_ANY, SILENT],
    "ny_rsa_encrypt_with_cert": [
        "Ownership: *|out| is a new block of the support library's allocator; release it with "
        "slab_cbcontext_free().", THREADS_ANY, SILENT],
    "ny_rsa_decrypt": [
        "Ownership: *|out| is a new block of the support library's allocator.", THREADS_ANY,
        SILENT, "Wiping: the plaintext is a secret: release it with "
        "ny_secret_free(out, out_len). The key text |key_pem| is the caller's to wipe."],
    "ny_mkcert_context_alloc": ["Ownership: the context is the caller's; release it with "
                                "ny_mkcert_context_free().", THREADS_CTX, SILENT],
    "ny_mkcert_context_free": [RELEASE, "Wiping: the passphrase's copy is wiped.", SILENT],
    "ny_mkcert_set_certificatefile": [SETTER, THREADS_CTX, SILENT],
    "ny_mkcert_set_commonname": [SETTER, THREADS_CTX, SILENT],
    "ny_mkcert_set_subjectalternativenames": [SETTER, THREADS_CTX, SILENT],
    "ny_mkcert_set_privatekeyfile": [SETTER, THREADS_CTX, SILENT],
    "ny_mkcert_set_durationdays": [THREADS_CTX, SILENT],
    "ny_mkcert_set_serial": [THREADS_CTX, SILENT],
    "ny_mkcert": [THREADS_CTX, SILENT, FILE_WRITE +
                  " The certificate is not written over the key file under any of its names."],
    "ny_mkcsr_context_alloc": ["Ownership: the context is the caller's; release it with "
                               "ny_mkcsr_context_free().", THREADS_CTX, SILENT],
    "ny_mkcsr_context_free": [RELEASE, "Wiping: the passphrase's copy is wiped.", SILENT],
    "ny_mkcsr_set_requestfile": [SETTER, THREADS_CTX, SILENT],
    "ny_mkcsr_set_commonname": [SETTER, THREADS_CTX, SILENT],
    "ny_mkcsr_set_subjectalternativenames": [SETTER, THREADS_CTX, SILENT],
    "ny_mkcsr_set_privatekeyfile": [SETTER, THREADS_CTX, SILENT],
    "ny_mkcsr": [THREADS_CTX, SILENT, FILE_WRITE +
                 " The request is not written over the key file under any of its names."],
    "ny_challenge_ctx_alloc": ["Ownership: the context is the server's; release it with "
                               "ny_challenge_ctx_free().", THREADS_CTX, SILENT],
    "ny_challenge_ctx_free": [RELEASE, "Wiping: the salts, the challenges and every cached "
                              "password and hash are wiped before release.", SILENT],
    "ny_challenge_new": ["Ownership: the slot belongs to the context; never release it. The "
                         "65th challenge reuses the oldest slot, which ends that challenge.",
                         THREADS_CTX, SILENT],
    "ny_challenge_invalidate": [THREADS_CTX, SILENT],
    "ny_challenge_get_parameters": [PLAIN_FREE + " Salts are public.", THREADS_CTX, SILENT],
    "ny_challenge_make_string": [PLAIN_FREE + " The string is public: it is sent to the "
                                 "client.", THREADS_CTX, SILENT],
    "ny_challenge_find_by_response": ["Ownership: the challenge found belongs to the context.",
                                      THREADS_CTX, SILENT],
    "ny_challenge_calculate_long_term_hash": [
        PLAIN_FREE, "Threads: reads the context only; calls on one context from several "
        "threads need the caller's lock all the same, as the context's other calls write it.",
        SILENT, "Wiping: the long-term hash stands for the password: release it with "
        "ny_secret_free(hash, strlen(hash) + 1)."],
    "ny_challenge_find_long_term_hash": [
        PLAIN_FREE, THREADS_CTX, SILENT,
        "Wiping: the hash stands for the password: release it with "
        "ny_secret_free(hash, strlen(hash) + 1). The cache keeps a copy of the password and the "
        "hash of each of 32 passwords, wiped when dropped and when the context is released."],
    "ny_challenge_calculate_response": [PLAIN_FREE, THREADS_CTX, SILENT],
    "ny_challenge_check_response": [
        THREADS_CTX, SILENT, "The comparison takes the same time wherever the texts differ."],
    "ny_challenge_check_hash": [
        THREADS_CTX, SILENT, "The comparison takes the same time wherever the texts differ."],
    "ny_challenge_calculate_response_ex": [
        PLAIN_FREE + " The response hash is sent to the server; it holds no secret of its own.",
        THREADS_ANY + " No context is involved.", SILENT,
        "Wiping: the long-term hash derived on the way is wiped inside the call; the caller "
        "wipes its password."],
    "ny_version": ["Ownership: the text is static; never release it.", THREADS_ANY, SILENT],
    "ny_secret_free": ["Use it for every block that holds a secret: a decrypted plaintext, a "
                       "long-term hash text, an RSA plaintext.", THREADS_ANY, SILENT],
    "slab_cbcontext_free": [
        "Every text and buffer that libnyrelcrypto hands out is a block of this allocator; "
        "free(3) on one crashes or corrupts the heap. A block that holds a secret is released "
        "with ny_secret_free() instead, which wipes it first.", CONTRACT],
    "ctimer_loop_run": [
        "ny_gen_rsa_private_key_async() reports through a timer of the support library: its "
        "callback runs inside this call, on the calling thread. A program with a main loop of "
        "its own calls ctimer_loop_run_once() from it instead.",
        "On the device the support library is the device's own; its timer service is what "
        "fires the callback, and a program relies on that contract only: the callback comes "
        "once, from the thread that runs the timers, after the worker ended."],
    "ctimer_loop_run_once": [
        "A program's main loop calls it, with the time it may wait, for as long as a "
        "background job of ny_gen_rsa_private_key_async() is to report; ctimer_count() says "
        "how many timers remain.",
        "On the device the support library is the device's own, with the same interface; a "
        "program relies on its contract only."],
}

# The support library's calls that get a page, with the header that
# declares them.
SUPPORT = ["slab_cbcontext_free", "ctimer_loop_run", "ctimer_loop_run_once"]

/* The JWE serializations that other implementations write, turned into the
 * flattened JSON form that the library reads: the compact serialization
 * and flattened documents with an empty "encrypted_key" (RFC 7516 wants the
 * member absent for "dir"; several tools write it empty). yajl reads the
 * JSON, as in the library. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <yajl/yajl_gen.h>
#include <yajl/yajl_tree.h>

#include "nyrelcsock.h"
#include "tool.h"
#include "tool_parse.h"

/* The releases of yajl's trees and generators for scoped owners. */
static void tree_release(yajl_val *tree) { yajl_tree_free(*tree); }
static void gen_release(yajl_gen *gen) {
    if (*gen) yajl_gen_free(*gen);
}

/* The value of the base64url character |c| (RFC 4648, section 5), or -1.
 * The tool checks the texts itself: the support library's decoder is
 * promised only to decode what is valid. */
static int base64url_value(unsigned char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

/* The deepest nesting of arrays and objects parsed. yajl frees a tree
 * recursively, so a hostile document nested a million times deep would
 * overflow the stack; the library reads no nested value at all, and
 * yajl's generator writes no deeper either. */
enum { kDepthMax = 128 };

/* Whether the JSON text |text| nests arrays and objects deeper than
 * kDepthMax, counting outside strings only. A text that is not JSON is
 * counted up to where yajl stops reading it, as yajl reads it. */
static int nested_too_deep(const char *text) {
    size_t depth = 0;
    int in_string = 0;
    for (const char *c = text; *c; ++c) {
        if (in_string) {
            if (*c == '\\' && c[1])
                ++c;
            else if (*c == '"')
                in_string = 0;
        } else if (*c == '"') {
            in_string = 1;
        } else if (*c == '[' || *c == '{') {
            if (++depth > kDepthMax) return 1;
        } else if ((*c == ']' || *c == '}') && depth > 0) {
            --depth;
        }
    }
    return 0;
}

/* The tree of the JSON text |text| (yajl_tree_free()), or NULL when yajl
 * cannot read it or it nests deeper than kDepthMax. */
static yajl_val parse_tree(const char *text) {
    return nested_too_deep(text) ? NULL : yajl_tree_parse(text, NULL, 0);
}

/* The number of base64url characters at the start of |text|. Whether they
 * decode is the library's to judge. */
static size_t base64url_span(const char *text) {
    size_t n = 0;
    while (text[n] && base64url_value((unsigned char)text[n]) >= 0) ++n;
    return n;
}

/* The longest protected header read for its "enc", in base64url. */
enum { kHeaderMax = 4096 };

/* The parsed base64url protected header |b64| of |len| bytes
 * (yajl_tree_free()), or NULL when it is not canonical base64url JSON. */
static yajl_val parse_header(const char *b64, size_t len) {
    if (len == 0 || len > kHeaderMax || len % 4 == 1) return NULL;
    if (base64url_span(b64) < len) return NULL;
    /* The unused low bits of the last character are zero in a canonical
     * text: 4 of them after 2 characters of a group, 2 after 3. */
    static const int kUnusedBits[4] = {0, 0, 0x0F, 0x03};
    if (base64url_value((unsigned char)b64[len - 1]) & kUnusedBits[len % 4]) return NULL;
    /* The decoder is handed a text, which ends at its length. */
    char text[kHeaderMax + 1];
    memcpy(text, b64, len);
    text[len] = '\0';
    size_t decoded = len / 4 * 3 + (len % 4 ? len % 4 - 1 : 0);
    unsigned char json[kHeaderMax];
    if (cbase64_decode(CBASE64_URL_NOPAD, json, decoded, text, len) < 0) return NULL;
    json[decoded] = '\0';
    if (memchr(json, '\0', decoded)) return NULL;
    return parse_tree((const char *)json);
}

static const char *member_string(yajl_val object, const char *name) {
    const char *path[] = {name, NULL};
    return YAJL_GET_STRING(yajl_tree_get(object, path, yajl_t_string));
}

/* Reads "enc" from the base64url protected header |b64| of |len| bytes. */
static void read_enc(const char *b64, size_t len, char enc[TOOL_JWE_ENC_MAX]) {
    enc[0] = '\0';
    TOOL_SCOPED(tree_release) yajl_val header = parse_header(b64, len);
    const char *value = member_string(header, "enc");
    if (value) snprintf(enc, TOOL_JWE_ENC_MAX, "%s", value);
}

static int gen_ok(yajl_gen_status status) { return status == yajl_gen_status_ok ? 0 : -1; }

/* Writes |value| as it was read; an object without its members named
 * |skip| (NULL: none). */
static int gen_value(yajl_gen gen, yajl_val value, const char *skip) {
    switch (value->type) {
        case yajl_t_string:
            return gen_ok(yajl_gen_string(gen, (const unsigned char *)value->u.string,
                                          strlen(value->u.string)));
        case yajl_t_number:
            return gen_ok(yajl_gen_number(gen, value->u.number.r, strlen(value->u.number.r)));
        case yajl_t_true:
        case yajl_t_false:
            return gen_ok(yajl_gen_bool(gen, value->type == yajl_t_true));
        case yajl_t_null:
            return gen_ok(yajl_gen_null(gen));
        case yajl_t_array:
            if (gen_ok(yajl_gen_array_open(gen)) != 0) return -1;
            for (size_t i = 0; i < value->u.array.len; ++i)
                if (gen_value(gen, value->u.array.values[i], NULL) != 0) return -1;
            return gen_ok(yajl_gen_array_close(gen));
        case yajl_t_object:
            if (gen_ok(yajl_gen_map_open(gen)) != 0) return -1;
            for (size_t i = 0; i < value->u.object.len; ++i) {
                const char *key = value->u.object.keys[i];
                if (skip && strcmp(key, skip) == 0) continue;
                if (gen_ok(yajl_gen_string(gen, (const unsigned char *)key, strlen(key))) != 0 ||
                    gen_value(gen, value->u.object.values[i], NULL) != 0)
                    return -1;
            }
            return gen_ok(yajl_gen_map_close(gen));
        case yajl_t_any:
            break;
    }
    return -1;
}

/* The object |document| without its members named "encrypted_key";
 * TOOL_JWE_FORM_UNKNOWN when yajl cannot write it again (nested deeper
 * than its generator goes). */
static enum tool_jwe_form drop_empty_key(yajl_val document, char **out) {
    *out = NULL;
    TOOL_SCOPED(gen_release) yajl_gen gen = yajl_gen_alloc(NULL);
    if (!gen) return TOOL_JWE_FORM_MEMORY;
    const unsigned char *text = NULL;
    size_t len = 0;
    if (gen_value(gen, document, "encrypted_key") != 0 ||
        gen_ok(yajl_gen_get_buf(gen, &text, &len)) != 0)
        return TOOL_JWE_FORM_UNKNOWN;
    *out = strndup((const char *)text, len);
    return *out ? TOOL_JWE_FORM_OK : TOOL_JWE_FORM_MEMORY;
}

static enum tool_jwe_form copy_text(const char *text, char **out) {
    *out = strdup(text);
    return *out ? TOOL_JWE_FORM_OK : TOOL_JWE_FORM_MEMORY;
}

static enum tool_jwe_form from_json(const char *document, char **out, char enc[TOOL_JWE_ENC_MAX]) {
    TOOL_SCOPED(tree_release) yajl_val tree = parse_tree(document);
    /* What yajl cannot read as an object the library refuses in its own
     * words. */
    if (!YAJL_IS_OBJECT(tree)) return copy_text(document, out);
    const char *protected_b64 = member_string(tree, "protected");
    if (protected_b64) read_enc(protected_b64, strlen(protected_b64), enc);
    /* Every member of the name counts: a second, non-empty one must not be
     * dropped along with an empty first. */
    int empty_keys = 0, other_keys = 0;
    for (size_t i = 0; i < tree->u.object.len; ++i) {
        if (strcmp(tree->u.object.keys[i], "encrypted_key") != 0) continue;
        yajl_val key = tree->u.object.values[i];
        if (YAJL_IS_STRING(key) && key->u.string[0] == '\0')
            ++empty_keys;
        else
            ++other_keys;
    }
    enum tool_jwe_form form = other_keys   ? TOOL_JWE_FORM_KEY
                              : empty_keys ? drop_empty_key(tree, out)
                                           : copy_text(document, out);
    /* What cannot be written again goes to the library as it stands, which
     * refuses the member. */
    if (form == TOOL_JWE_FORM_UNKNOWN) form = copy_text(document, out);
    return form;
}

/* The compact serialization: five base64url parts, the second empty. */
static enum tool_jwe_form from_compact(const char *document, char **out,
                                       char enc[TOOL_JWE_ENC_MAX]) {
    const char *part[5];
    size_t len[5];
    const char *p = document;
    for (int i = 0; i < 5; ++i) {
        part[i] = p;
        len[i] = base64url_span(p);
        p += len[i];
        if (i < 4 && *p != '.') return TOOL_JWE_FORM_UNKNOWN;
        if (i < 4) ++p;
    }
    if (*p != '\0') return TOOL_JWE_FORM_UNKNOWN;
    read_enc(part[0], len[0], enc);
    if (len[1] != 0) return TOOL_JWE_FORM_KEY;
    static const char kFormat[] =
        "{\"protected\":\"%.*s\",\"iv\":\"%.*s\",\"ciphertext\":\"%.*s\","
        "\"tag\":\"%.*s\"}";
    size_t size = sizeof kFormat + strlen(document);
    char *json = malloc(size);
    if (!json) return TOOL_JWE_FORM_MEMORY;
    /* The parts are base64url characters only: nothing to escape. */
    snprintf(json, size, kFormat, (int)len[0], part[0], (int)len[2], part[2], (int)len[3], part[3],
             (int)len[4], part[4]);
    *out = json;
    return TOOL_JWE_FORM_OK;
}

enum tool_jwe_form tool_jwe_to_flattened(const char *document, char **out,
                                         char enc[TOOL_JWE_ENC_MAX]) {
    *out = NULL;
    enc[0] = '\0';
    document += strspn(document, " \t\r\n");
    if (document[0] == '{') return from_json(document, out, enc);
    size_t len = strcspn(document, " \t\r\n");
    if (!memchr(document, '.', len) || document[len + strspn(document + len, " \t\r\n")])
        return copy_text(document, out);
    /* Without the white space after it. */
    TOOL_SCOPED(tool_free_ptr) char *compact = strndup(document, len);
    if (!compact) return TOOL_JWE_FORM_MEMORY;
    return from_compact(compact, out, enc);
}

enum tool_jwe_form tool_jwe_to_compact(const char *flattened, char **out) {
    *out = NULL;
    TOOL_SCOPED(tree_release) yajl_val tree = parse_tree(flattened);
    const char *parts[4] = {NULL, NULL, NULL, NULL};
    static const char *const kNames[4] = {"protected", "iv", "ciphertext", "tag"};
    enum tool_jwe_form form = TOOL_JWE_FORM_UNKNOWN;
    if (YAJL_IS_OBJECT(tree)) {
        form = TOOL_JWE_FORM_OK;
        for (int i = 0; i < 4; ++i)
            if (!(parts[i] = member_string(tree, kNames[i])) ||
                base64url_span(parts[i]) != strlen(parts[i]))
                form = TOOL_JWE_FORM_UNKNOWN;
        if (form == TOOL_JWE_FORM_OK && member_string(tree, "aad")) form = TOOL_JWE_FORM_AAD;
    }
    if (form == TOOL_JWE_FORM_OK) {
        size_t size = strlen(parts[0]) + strlen(parts[1]) + strlen(parts[2]) + strlen(parts[3]) + 6;
        *out = malloc(size);
        if (*out)
            snprintf(*out, size, "%s..%s.%s.%s", parts[0], parts[1], parts[2], parts[3]);
        else
            form = TOOL_JWE_FORM_MEMORY;
    }
    return form;
}

enum tool_jwe_header tool_jwe_header_check(const char *flattened,
                                           char member[TOOL_JWE_MEMBER_MAX]) {
    member[0] = '\0';
    TOOL_SCOPED(tree_release) yajl_val header = NULL;
    {
        TOOL_SCOPED(tree_release) yajl_val tree = parse_tree(flattened);
        if (!YAJL_IS_OBJECT(tree)) return TOOL_JWE_HEADER_NOT_JSON;
        const char *protected_b64 = member_string(tree, "protected");
        if (protected_b64) header = parse_header(protected_b64, strlen(protected_b64));
    }
    enum tool_jwe_header result = TOOL_JWE_HEADER_OK;
    if (!YAJL_IS_OBJECT(header)) result = TOOL_JWE_HEADER_UNREAD;
    for (size_t i = 0; result == TOOL_JWE_HEADER_OK && i < header->u.object.len; ++i) {
        const char *key = header->u.object.keys[i];
        if (strcmp(key, "alg") == 0 || strcmp(key, "enc") == 0) continue;
        snprintf(member, TOOL_JWE_MEMBER_MAX, "%s", key);
        result = TOOL_JWE_HEADER_MEMBER;
    }
    return result;
}

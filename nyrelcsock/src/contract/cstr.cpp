// The contract flavour's formatted texts and string lists (see contract.h).
#include "nyrelcsock.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Builds formatted texts and linked string lists in slab blocks tagged with the name below and the
// requesting line. Formatting goes through one helper that measures before it allocates. Both
// append calls and the split go through another helper, which takes over the text it is given even
// when it fails, so its callers check one result and release no text themselves. Lists end in NULL
// and keep the order of insertion.
constexpr char kFileTag[] = "contract_cstr";

// A new text formatted from |format| and |args|, or NULL.
__attribute__((format(printf, 1, 0))) char *vformat(const char *format, va_list args) {
    // vsnprintf uses up the va_list it reads, so the measuring pass gets a copy and |args| is
    // still fresh for the writing pass.
    va_list measure;
    va_copy(measure, args);
    int n = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    if (n < 0) return nullptr;
    auto size = static_cast<size_t>(n) + 1;
    auto *text = static_cast<char *>(slab_dmalloc(size, kFileTag, __LINE__));
    if (text != nullptr) std::vsnprintf(text, size, format, args);
    return text;
}

// Appends a node for |text|, which it takes over; -1 (text released) on
// failure.
int append_node(stringlist **list, char *text) {
    if (text == nullptr) return -1;
    // The zeroed block leaves next NULL, which makes the new node a valid end of the list.
    auto *node = static_cast<stringlist *>(slab_dcalloc(1, sizeof(stringlist), kFileTag, __LINE__));
    if (node == nullptr) {
        slab_cbcontext_free(text, kFileTag, __LINE__);
        return -1;
    }
    // Nothing can fail from here. |list| then moves along the next fields, so one store serves
    // both an empty list and a filled one.
    node->str = text;
    while (*list != nullptr) list = &(*list)->next;
    *list = node;
    return 0;
}

void release_nodes(stringlist *node) {
    while (node != nullptr) {
        // Read first, because the release overwrites the node.
        stringlist *next = node->next;
        slab_cbcontext_free(node->str, kFileTag, __LINE__);
        slab_cbcontext_free(node, kFileTag, __LINE__);
        node = next;
    }
}

// Folds A to Z alone: 'A' is 0x41 and becomes 0x61, while bytes above 0x7F stay as they are in any
// locale.
unsigned char fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? c | 0x20 : c; }

}  // namespace

extern "C" {

// Success is 0, not the length; on failure *out is NULL.
int cstr_asprintf(char **out, const char *format, ...) {
    va_list args;
    va_start(args, format);
    *out = vformat(format, args);
    va_end(args);
    return *out != nullptr ? 0 : -1;
}

int strcasecmp_safe(const char *a, const char *b) {
    // NULL sorts before any text: NULL against "a" gives 0 - 1 = -1.
    if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
    for (;; ++a, ++b) {
        int d = fold(static_cast<unsigned char>(*a)) - fold(static_cast<unsigned char>(*b));
        if (d != 0 || *a == '\0') return d;
    }
}

stringlist *stringlist_split(const char *text, const char *separator) {
    size_t sep_len = std::strlen(separator);
    // An empty separator would match at distance 0 and the loop would never advance.
    if (sep_len == 0) return nullptr;
    stringlist *list = nullptr;
    for (const char *part = text;;) {
        const char *end = std::strstr(part, separator);
        size_t len = end != nullptr ? static_cast<size_t>(end - part) : std::strlen(part);
        if (append_node(&list, slab_dstrndup(part, len, kFileTag, __LINE__)) != 0) {
            release_nodes(list);
            return nullptr;
        }
        if (end == nullptr) return list;
        part = end + sep_len;
    }
}

size_t stringlist_len(const stringlist *list) {
    size_t n = 0;
    for (; list != nullptr; list = list->next) ++n;
    return n;
}

int stringlist_append_string(stringlist **list, const char *text) {
    return append_node(list, slab_dstrdup(text, kFileTag, __LINE__));
}

int stringlist_append_sprintf(stringlist **list, const char *format, ...) {
    va_list args;
    va_start(args, format);
    char *text = vformat(format, args);
    va_end(args);
    return append_node(list, text);
}

char *stringlist_join(const stringlist *list, const char *separator) {
    if (list == nullptr) return nullptr;
    size_t sep_len = std::strlen(separator);
    // Starts at 1 for the terminator: "2" and "60000" joined by "$" need 1 + 2 + 5 = 8 bytes.
    size_t size = 1;
    for (const stringlist *n = list; n != nullptr; n = n->next)
        size += std::strlen(n->str) + (n->next != nullptr ? sep_len : 0);
    auto *text = static_cast<char *>(slab_dmalloc(size, kFileTag, __LINE__));
    if (text == nullptr) return nullptr;
    char *at = text;
    for (const stringlist *n = list; n != nullptr; n = n->next) {
        size_t len = std::strlen(n->str);
        std::memcpy(at, n->str, len);
        at += len;
        if (n->next != nullptr) {
            std::memcpy(at, separator, sep_len);
            at += sep_len;
        }
    }
    *at = '\0';
    return text;
}

// Leaves *list unchanged, so the caller must not use that pointer again.
void stringlist_free(stringlist **list) { release_nodes(*list); }

}  // extern "C"

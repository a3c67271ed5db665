// Formatted texts, NULL-safe comparison and string lists.
#include "nyrelcsock.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

namespace {

// Formats texts, compares without regard to ASCII case, and splits, extends, joins and releases
// string lists, refusing NULL arguments or giving them a defined result. Both formatting calls
// share one helper that measures, allocates and writes. Split and both appends hand a fresh text
// to another helper that owns it from then on, whether or not the append succeeds. Texts go back
// through slab_cbcontext_free and lists through stringlist_free.
constexpr char kFileTag[] = "cstr";

// vasprintf into the slab allocator.
__attribute__((format(printf, 2, 0))) int format_alloc(char **out, const char *format,
                                                       va_list args) {
    *out = nullptr;
    // *out is already NULL, so each failure from here on leaves it NULL.
    if (format == nullptr) return -1;
    va_list copy;
    // Measuring uses up a va_list, and |args| is needed again for the writing pass.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (n < 0) return -1;
    auto *text = static_cast<char *>(slab_dmalloc(static_cast<size_t>(n) + 1, kFileTag, __LINE__));
    if (text == nullptr) return -1;
    std::vsnprintf(text, static_cast<size_t>(n) + 1, format, args);
    *out = text;
    // The length without the terminator: "ab.12" returns 5 and fills a block of 6 bytes.
    return n;
}

// ASCII only and independent of the locale, so bytes above 0x7F compare as they are.
int lower(unsigned char c) { return c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c; }

// Appends an owned text as the last node; on failure the text is released.
int append_owned(stringlist **list, char *text) {
    // A NULL text is a failed allocation upstream, so callers can pass an allocator's result
    // straight in.
    if (list == nullptr || text == nullptr) {
        slab_cbcontext_free(text, kFileTag, __LINE__);
        return -1;
    }
    // Zeroed, so next is already NULL and the node can end the list.
    auto *node = static_cast<stringlist *>(slab_dcalloc(1, sizeof(stringlist), kFileTag, __LINE__));
    if (node == nullptr) {
        slab_cbcontext_free(text, kFileTag, __LINE__);
        return -1;
    }
    node->str = text;
    // Points at the pointer to fill: the caller's own for an empty list, otherwise the last node's
    // next. Each append walks the whole list.
    stringlist **tail = list;
    while (*tail != nullptr) tail = &(*tail)->next;
    *tail = node;
    return 0;
}

}  // namespace

extern "C" {

int cstr_asprintf(char **out, const char *format, ...) {
    if (out == nullptr) return -1;
    va_list args;
    va_start(args, format);
    int n = format_alloc(out, format, args);
    va_end(args);
    return n;
}

int strcasecmp_safe(const char *a, const char *b) {
    // NULL sorts before any text, and two NULLs are equal.
    if (a == nullptr || b == nullptr) return (a != nullptr) - (b != nullptr);
    const auto *x = reinterpret_cast<const unsigned char *>(a);
    const auto *y = reinterpret_cast<const unsigned char *>(b);
    while (*x != '\0' && lower(*x) == lower(*y)) ++x, ++y;
    // Testing the end of |x| is enough, since a |y| that ends first already differs. "ab" against
    // "abc" gives 0 - 'c', a negative result.
    return lower(*x) - lower(*y);
}

stringlist *stringlist_split(const char *text, const char *separator) {
    // An empty separator would match at distance 0 and never advance.
    if (text == nullptr || separator == nullptr || *separator == '\0') return nullptr;
    size_t sep_len = std::strlen(separator);
    stringlist *list = nullptr;
    for (;;) {
        const char *end = std::strstr(text, separator);
        size_t part_len = end != nullptr ? static_cast<size_t>(end - text) : std::strlen(text);
        if (append_owned(&list, slab_dstrndup(text, part_len, kFileTag, __LINE__)) != 0) {
            // Releases the parts gathered so far; the failed one is already gone.
            stringlist_free(&list);
            return nullptr;
        }
        // The rest is the last part, even when empty: "" gives one empty part and "$" split at "$"
        // gives two.
        if (end == nullptr) return list;
        text = end + sep_len;
    }
}

size_t stringlist_len(const stringlist *list) {
    size_t n = 0;
    for (; list != nullptr; list = list->next) ++n;
    return n;
}

int stringlist_append_string(stringlist **list, const char *text) {
    if (list == nullptr || text == nullptr) return -1;
    return append_owned(list, slab_dstrdup(text, kFileTag, __LINE__));
}

int stringlist_append_sprintf(stringlist **list, const char *format, ...) {
    if (list == nullptr) return -1;
    char *text = nullptr;
    va_list args;
    va_start(args, format);
    int n = format_alloc(&text, format, args);
    va_end(args);
    if (n < 0) return -1;
    return append_owned(list, text);
}

char *stringlist_join(const stringlist *list, const char *separator) {
    if (separator == nullptr) return nullptr;
    size_t sep_len = std::strlen(separator);
    // Room for the terminator, so a NULL list joins to an empty text and not to NULL.
    size_t total = 1;
    for (const stringlist *n = list; n != nullptr; n = n->next) {
        total += std::strlen(n->str);
        if (n->next != nullptr) total += sep_len;
    }
    auto *text = static_cast<char *>(slab_dmalloc(total, kFileTag, __LINE__));
    if (text == nullptr) return nullptr;
    char *out = text;
    for (const stringlist *n = list; n != nullptr; n = n->next) {
        size_t len = std::strlen(n->str);
        std::memcpy(out, n->str, len);
        out += len;
        if (n->next != nullptr) {
            std::memcpy(out, separator, sep_len);
            out += sep_len;
        }
    }
    *out = '\0';
    return text;
}

// Sets *list to NULL, which makes a second call on the same list harmless.
void stringlist_free(stringlist **list) {
    if (list == nullptr) return;
    stringlist *node = *list;
    while (node != nullptr) {
        stringlist *next = node->next;
        slab_cbcontext_free(node->str, kFileTag, __LINE__);
        slab_cbcontext_free(node, kFileTag, __LINE__);
        node = next;
    }
    *list = nullptr;
}

}  // extern "C"

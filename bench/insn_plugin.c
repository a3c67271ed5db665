/* A TCG plugin for qemu's user-mode emulation that counts the guest
 * instructions executed, per translation block. At exit it writes one line
 * per block start address that ran: "ADDRESS INSTRUCTIONS" (hexadecimal,
 * decimal), the instructions summed over every run of every block that
 * starts there, into the file named by its argument out=FILE. Counts are
 * exact (the counter is added inline) for one guest thread.
 * scripts/bench --count builds and loads it. */
#include <inttypes.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <qemu-plugin.h>

QEMU_PLUGIN_EXPORT int qemu_plugin_version = QEMU_PLUGIN_VERSION;

struct block {
    uint64_t vaddr;
    uint64_t insns; /* added to inline at every run of the block */
    struct block *next;
};

#define BUCKETS 65536
static struct block *table[BUCKETS];
static char *out_path;

static struct block *block_at(uint64_t vaddr) {
    size_t h = (size_t)((vaddr >> 2) * 2654435761u) % BUCKETS;
    for (struct block *b = table[h]; b != NULL; b = b->next)
        if (b->vaddr == vaddr) return b;
    struct block *b = calloc(1, sizeof *b);
    if (b == NULL) abort();
    b->vaddr = vaddr;
    b->next = table[h];
    table[h] = b;
    return b;
}

/* A block translated again (after a flush) counts into the same record. */
static void on_translate(qemu_plugin_id_t id, struct qemu_plugin_tb *tb) {
    (void)id;
    struct block *b = block_at(qemu_plugin_tb_vaddr(tb));
    qemu_plugin_register_vcpu_tb_exec_inline(tb, QEMU_PLUGIN_INLINE_ADD_U64, &b->insns,
                                             qemu_plugin_tb_n_insns(tb));
}

static void at_exit(qemu_plugin_id_t id, void *data) {
    (void)id;
    (void)data;
    FILE *f = fopen(out_path, "w");
    if (f == NULL) return;
    for (size_t h = 0; h < BUCKETS; ++h)
        for (struct block *b = table[h]; b != NULL; b = b->next)
            if (b->insns != 0) fprintf(f, "%" PRIx64 " %" PRIu64 "\n", b->vaddr, b->insns);
    fclose(f);
}

QEMU_PLUGIN_EXPORT int qemu_plugin_install(qemu_plugin_id_t id, const qemu_info_t *info, int argc,
                                           char **argv) {
    (void)info;
    for (int i = 0; i < argc; ++i)
        if (strncmp(argv[i], "out=", 4) == 0) out_path = strdup(argv[i] + 4);
    if (out_path == NULL) {
        fprintf(stderr, "insn_plugin: out=FILE is required\n");
        return -1;
    }
    qemu_plugin_register_vcpu_tb_trans_cb(id, on_translate);
    qemu_plugin_register_atexit_cb(id, at_exit, NULL);
    return 0;
}

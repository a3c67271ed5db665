/* The guided demo: the steps that each area contributes. */
#ifndef NY_TOOL_DEMO_H
#define NY_TOOL_DEMO_H

#include "tool.h"

struct demo {
    char *dir; /* the demo's folder */
    int steps;
    int failures;
};

/* Prints one step's line: its outcome and what it showed. */
void demo_step(struct demo *demo, int ok, const char *format, ...)
    __attribute__((format(printf, 3, 4)));
/* A new path of |name| inside the demo's folder (release with free()), or
 * NULL after a failed step naming |name|. */
char *demo_path(struct demo *demo, const char *name);
/* Writes |text| to the file |name| in the demo's folder; 0, or -1 after a
 * failed step. */
int demo_write_file(struct demo *demo, const char *name, const char *text);

/* Files that one area's demo steps leave for a later area's steps: the RSA
 * key under DEMO_PASSPHRASE, the same key unencrypted (the buffer decryption
 * reads only such keys), and the self-signed certificate for it. */
/* The demo command. */
extern const struct tool_command tool_demo_command;

#define DEMO_KEY_FILE "key.pem"
#define DEMO_PLAIN_KEY_FILE "key-plain.pem"
#define DEMO_CERT_FILE "cert.pem"
#define DEMO_PASSPHRASE "demo passphrase"

#endif /* NY_TOOL_DEMO_H */

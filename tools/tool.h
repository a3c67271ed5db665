/*
 * tool.h - the frame of the nyrelcrypto command-line tool.
 *
 * The tool is a plain caller of the library's exported interface. Its
 * subcommands come in areas (digests, JWE, RSA keys, ...): each area lives
 * in its own tools/cmd_<area>.c, defines one `const struct tool_area
 * tool_area_<area>` and is registered by one line in tools/areas.def.
 *
 * Everything a subcommand needs around the library call is here: option
 * parsing with --help, one-line error messages, secret input that never
 * comes from the arguments, reading inputs, and outputs that appear
 * complete or not at all.
 */
#ifndef NY_TOOL_H
#define NY_TOOL_H

#include <stddef.h>

/* Exit statuses. */
enum {
    TOOL_OK = 0,     /* the operation succeeded */
    TOOL_FAILED = 1, /* the operation failed */
    TOOL_USAGE = 2,  /* the command line is wrong */
};

/* ---- Commands and areas ----------------------------------------------- */

struct tool_command {
    const char *name;     /* as typed: "sha256", "jwe encrypt" */
    const char *synopsis; /* the arguments after the name */
    const char *summary;  /* one line for the overview */
    /* The rest of --help: details, options, and an "example:" block whose
     * lines start with "  nyrelcrypto <name>" (the tests check it). */
    const char *help;
    /* Runs the command with the arguments after its name (argv[0] is the
     * first of them; argv[argc] is NULL). Returns the exit status. */
    int (*run)(const struct tool_command *cmd, int argc, char **argv);
};

struct demo;

struct tool_area {
    const char *name;
    const struct tool_command *commands;
    size_t command_count;
    /* Runs this area's steps of the guided demo; NULL when it has none. */
    void (*demo)(struct demo *demo);
};

/* The registered areas, in the order of tools/areas.def. */
const struct tool_area *const *tool_areas(size_t *count);

/* ---- Options ----------------------------------------------------------- */

enum tool_option_kind {
    TOOL_OPT_FLAG, /* int *: set to 1 */
    TOOL_OPT_TEXT, /* const char **: the value */
    TOOL_OPT_INT,  /* long *: a decimal number within [min, max] */
};

struct tool_option {
    const char *name; /* without the leading "--"; NULL ends a table */
    char short_name;  /* 0 for none */
    enum tool_option_kind kind;
    void *value;
    long min, max;
};

/* The secret options that every command taking a password or passphrase
 * offers; the options table entries are TOOL_SECRET_OPTIONS(source). */
struct tool_secret_source {
    const char *file; /* --password-file FILE ("-": standard input) */
    const char *env;  /* --password-env NAME */
};
#define TOOL_SECRET_OPTIONS(source)                                     \
    {"password-file", 0, TOOL_OPT_TEXT, &(source).file, 0, 0},          \
    {"password-env", 0, TOOL_OPT_TEXT, &(source).env, 0, 0}

/* Returned by tool_parse_args() when the command should go on. */
#define TOOL_PARSED (-1)

/* Parses |argv| against |options| (ended by a NULL name). "--name value",
 * "--name=value", "-x value" and "--" are understood; the positional
 * arguments are moved to the front of |argv| and counted in *|positional|,
 * which must lie within [min_positional, max_positional]. Returns
 * TOOL_PARSED; TOOL_OK after printing --help; TOOL_USAGE after a one-line
 * message. */
int tool_parse_args(const struct tool_command *cmd, int argc, char **argv,
                    const struct tool_option *options, int min_positional,
                    int max_positional, int *positional);

/* Prints the command's full help to standard output. */
void tool_print_help(const struct tool_command *cmd);

/* ---- Messages ---------------------------------------------------------- */

/* The meaning of one result code of a library function; tables end with a
 * NULL meaning. */
struct tool_code {
    int code;
    const char *meaning;
};

/* "nyrelcrypto <command>: <message>" on standard error; returns TOOL_FAILED. */
int tool_error(const struct tool_command *cmd, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* The same with a hint to --help; returns TOOL_USAGE. */
int tool_usage_error(const struct tool_command *cmd, const char *format, ...)
    __attribute__((format(printf, 2, 3)));
/* "nyrelcrypto <command>: <what> failed: <function>() returned <code>
 * (<meaning>)"; returns TOOL_FAILED. */
int tool_call_failed(const struct tool_command *cmd, const char *what,
                     const char *function, int code,
                     const struct tool_code *codes);
/* The meaning of |code| in |codes|, or "unexpected result". */
const char *tool_code_meaning(const struct tool_code *codes, int code);

/* ---- Hex --------------------------------------------------------------- */

/* Lowercase hex of |len| bytes into |out|, which holds 2 * len + 1. */
void tool_hex(const unsigned char *bytes, size_t len, char *out);
/* Decodes |hex| (either case, even length) into a new buffer; 0, or -1 for
 * a text that is not hex or no memory. */
int tool_unhex(const char *hex, unsigned char **out, size_t *out_len);

/* ---- Inputs ------------------------------------------------------------ */

/* Reads the whole file |path| (NULL or "-": standard input) into a new
 * buffer with a NUL after the last byte. The buffer is released with
 * tool_free_wiped(), which wipes it first: inputs may be plaintexts. Returns
 * TOOL_OK, or TOOL_FAILED after a message. */
int tool_read_input(const struct tool_command *cmd, const char *path,
                    unsigned char **out, size_t *out_len);
void tool_free_wiped(void *buffer, size_t len);

/* ---- Secrets ----------------------------------------------------------- */

struct tool_secret {
    char *text; /* NUL-terminated, or NULL when none was asked for */
    size_t len;
};

enum {
    TOOL_SECRET_REQUIRED = 1,   /* without a source, read standard input */
    TOOL_SECRET_CONFIRM = 2,    /* ask twice at a terminal prompt */
    TOOL_SECRET_STDIN_BUSY = 4, /* standard input carries the data */
};

/* Reads a password or passphrase: from --password-file (the first line;
 * "-" is standard input), from the variable that --password-env names, or,
 * with neither and TOOL_SECRET_REQUIRED, as the file "-" would. Standard
 * input is read when it is not a terminal and not busy with the data;
 * otherwise |prompt| is shown on the terminal and the answer read without
 * echo. Without a source and without TOOL_SECRET_REQUIRED, *|out| stays
 * empty. Returns TOOL_OK, TOOL_FAILED or TOOL_USAGE after a message. */
int tool_secret_read(const struct tool_command *cmd,
                     const struct tool_secret_source *source, unsigned flags,
                     const char *prompt, struct tool_secret *out);
/* Wipes and releases the secret; safe on an empty one. */
void tool_secret_free(struct tool_secret *secret);

/* ---- Outputs ----------------------------------------------------------- */

/* An output file that appears complete or not at all. It is written into a
 * private folder beside the final path and renamed into place; an existing
 * file is replaced only with |force|. A NULL or "-" path is standard
 * output. */
struct tool_output {
    const char *path; /* the final path; NULL for standard output */
    char *stage_dir;  /* the private folder beside it */
    char *stage_path; /* where the content is written first */
    int force;
    unsigned mode; /* permissions of the final file */
};

enum {
    TOOL_OUTPUT_PUBLIC = 0666, /* reduced by the umask */
    TOOL_OUTPUT_PRIVATE = 0600,
};

/* Prepares |out|. Refuses an existing file without |force| before any work
 * is done. Returns TOOL_OK or TOOL_FAILED after a message. */
int tool_output_begin(const struct tool_command *cmd, struct tool_output *out,
                      const char *path, int force, unsigned mode);
/* Writes |len| bytes as the whole content and puts the file in place. */
int tool_output_save(const struct tool_command *cmd, struct tool_output *out,
                     const void *data, size_t len);
/* Puts the file that something else wrote at out->stage_path in place. */
int tool_output_commit(const struct tool_command *cmd,
                       struct tool_output *out);
/* Removes whatever is still staged; always called, also after a commit. */
void tool_output_end(struct tool_output *out);

/* ---- Standard output ----------------------------------------------------- */

/* Writes |text| and a line end to standard output. */
void tool_print_line(const char *text);

/* ---- Demo ---------------------------------------------------------------- */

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
#define DEMO_KEY_FILE "key.pem"
#define DEMO_PLAIN_KEY_FILE "key-plain.pem"
#define DEMO_CERT_FILE "cert.pem"
#define DEMO_PASSPHRASE "demo passphrase"

/* Installs the handlers that remove staged outputs and restore the
 * terminal when the tool is interrupted. */
void tool_install_signal_cleanup(void);

/* ---- Library blocks -------------------------------------------------------- */

/* Releases a text or buffer that the library handed out (NULL is ignored);
 * the _WIPED form overwrites its |len| bytes first. */
#define TOOL_RELEASE(block) tool_release_at((block), 0, __FILE__, __LINE__)
#define TOOL_RELEASE_WIPED(block, len) tool_release_at((block), (len), __FILE__, __LINE__)
void tool_release_at(void *block, size_t wipe_len, const char *file, int line);

/* ---- Key files ------------------------------------------------------------- */

/* Reads the passphrase of the PEM private-key file |path|: from the sources
 * when one is given; else, when the file holds an encrypted key, as
 * TOOL_SECRET_REQUIRED reads it (|flags| may add TOOL_SECRET_STDIN_BUSY);
 * else *|out| stays empty. A file that cannot be read is reported here.
 * Returns TOOL_OK, TOOL_FAILED or TOOL_USAGE after a message. */
int tool_key_passphrase(const struct tool_command *cmd,
                        const struct tool_secret_source *source, unsigned flags,
                        const char *path, struct tool_secret *out);

/* Whether the PEM text holds an encrypted private key. */
int tool_pem_is_encrypted(const char *text);

/* ---- Byte inputs ------------------------------------------------------------ */

/* Turns a buffer read by tool_read_input() that holds one line of hex
 * digits (an even number of them, either case, with or without a line end)
 * into its bytes, in place; other content is left as raw bytes. */
void tool_hex_or_raw(unsigned char *data, size_t *len);

/* ---- Library log -------------------------------------------------------------- */

/* Between these two calls the library's log lines are kept rather than
 * printed, so that a failure is still reported on one line; the end hands
 * out the last message ("" when none came). */
void tool_log_capture(void);
const char *tool_log_release(void);

/* ---- Timer loop --------------------------------------------------------------- */

/* Runs the support library's timer loop until *|done| is set by a timer's
 * callback, or no timer is left. When standard error is a terminal a spinner
 * with |label| and the seconds elapsed shows that work goes on; it is
 * cleared at the end. Returns the number of loop passes. */
unsigned tool_run_timers_until(const int *done, const char *label);

#endif /* NY_TOOL_H */

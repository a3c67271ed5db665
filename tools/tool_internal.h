/* Declarations that only the tool's frame shares between its files. */
#ifndef NY_TOOL_INTERNAL_H
#define NY_TOOL_INTERNAL_H

#include "tool.h"

/* Puts back the terminal settings that a password prompt changed; safe in
 * a signal handler. */
void tool_terminal_restore(void);

/* The demo command. */
extern const struct tool_command tool_demo_command;

#endif /* NY_TOOL_INTERNAL_H */

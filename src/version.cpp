// The library's version, as the build wrote it into nyrelcrypto_version.h.
#include "nyrelcrypto.h"

extern "C" const char *ny_version(void) { return NYRELCRYPTO_VERSION_TEXT; }

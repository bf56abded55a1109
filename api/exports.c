/* The shared library's own translation unit. Its code comes from the static
 * archives of the floors below; this file checks that the chief header
 * compiles as C. */
#include "api/modhaul.h"

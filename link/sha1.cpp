#include "link/sha1.h"  // placeholder until the digest lands

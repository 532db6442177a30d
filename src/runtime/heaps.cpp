/*
 * Passes the arena limit and trim requests straight to glibc.
 */
#include "runtime/heaps.h"

#include <malloc.h>

namespace kelm::runtime {

void share_heaps(int heaps) { ::mallopt(M_ARENA_MAX, heaps); }

void trim_heaps() { ::malloc_trim(0); }

}  // namespace kelm::runtime

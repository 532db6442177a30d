// A test of low/ may include what it likes: the check passes over it.
#include "high/high.h"

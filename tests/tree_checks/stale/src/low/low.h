#pragma once
// A lower layer reaching up into high/: the layering check must name this file.
#include "high/high.h"

#include "mail/commands.h"

/*
 * Builds a pass's handle from a command's context; the window check holds the host by reference
 * and asks it afresh each time.
 */
#include "scheduler/handle.h"

namespace kelm::scheduler {

PassHandle handle_from(const command::CommandContext& context) {
  return PassHandle{context.runtime,    context.host,
                    context.auth,       context.index,
                    context.emit,       [&host = context.host] { return host.has_window(); },
                    context.log_stores, context.clock,
                    context.limits};
}

}  // namespace kelm::scheduler

#pragma once
// GMime for the ingest code that parses mail: one process-wide initialisation and owning handles.
// Included only by implementation files, so GMime stays out of the public headers.

#include <gmime/gmime.h>

#include <memory>
#include <string_view>

namespace kelm::ingest {

struct GObjectUnref {
  void operator()(gpointer object) const {
    if (object != nullptr) g_object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

// Initialises GMime the first time any thread asks; later calls only wait for that to finish.
void ensure_mime_ready();

// The message GMime reads from the bytes, or null when it cannot read one at all.
GObjectPtr<GMimeMessage> parse_mime_message(std::string_view raw);

}  // namespace kelm::ingest

// The strict JSON reader on any bytes: a whole document as the page and the driver send one, and
// a record with nested, optional and raw fields as service replies and stored rows are read.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "core/json_reader.h"

namespace {

struct Item {
  std::string id;
  std::optional<std::int32_t> priority;
  std::vector<std::string> labels;
  nlohmann::json extra;
  bool done = false;
};

const kelm::JsonRecord<Item>& json_shape(const Item*) {
  static const auto shape = kelm::JsonRecord<Item>("struct Item")
                                .field("id", &Item::id)
                                .field("priority", &Item::priority)
                                .field("labels", &Item::labels, {.defaulted = true})
                                .field("extra", &Item::extra, {.defaulted = true})
                                .field("done", &Item::done, {.defaulted = true, .aliases = {"closed"}});
  return shape;
}

struct Page {
  std::vector<Item> items;
  std::optional<std::string> next;
};

const kelm::JsonRecord<Page>& json_shape(const Page*) {
  static const auto shape =
      kelm::JsonRecord<Page>("struct Page").field("items", &Page::items).field("next", &Page::next);
  return shape;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto document = kelm::read_json_document(text)) {
    // What was read whole is written and read again the same way.
    const std::string written = document->dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    (void)kelm::read_json_value<Page>(*document);
    (void)kelm::read_json_document(written);
  }
  (void)kelm::read_json_text<Page>(text);
  return 0;
}

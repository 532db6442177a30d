#include "net/sse.h"

#include <algorithm>

namespace kelm::net {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Replaces each maximal invalid subsequence with U+FFFD, as the WHATWG UTF-8 decoder does. NUL
// is a character like any other here (GLib's validator would refuse it).
std::string valid_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    const auto lead = static_cast<unsigned char>(bytes[i]);
    size_t need = 0;
    unsigned char low = 0x80;
    unsigned char high = 0xBF;
    if (lead < 0x80) {
      out += bytes[i++];
      continue;
    }
    if (lead >= 0xC2 && lead <= 0xDF) {
      need = 1;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
      need = 2;
      if (lead == 0xE0) low = 0xA0;
      if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
      need = 3;
      if (lead == 0xF0) low = 0x90;
      if (lead == 0xF4) high = 0x8F;
    }
    size_t length = 1;
    bool complete = need > 0;
    for (size_t k = 1; complete && k <= need; ++k) {
      if (i + k >= bytes.size()) {
        complete = false;
        break;
      }
      const auto next = static_cast<unsigned char>(bytes[i + k]);
      if (next < low || next > high) {
        complete = false;
        break;
      }
      low = 0x80;
      high = 0xBF;
      ++length;
    }
    if (complete) {
      out.append(bytes.substr(i, length));
    } else {
      out += "\xEF\xBF\xBD";
    }
    i += length;
  }
  return out;
}

}  // namespace

std::vector<SseEvent> SseSplitter::feed(std::string_view bytes) {
  std::vector<SseEvent> out;
  if (skip_lf_ && !bytes.empty()) {
    if (bytes.front() == '\n') bytes.remove_prefix(1);
    skip_lf_ = false;
  }
  buffer_.append(bytes);
  if (start_) {
    const size_t n = std::min(buffer_.size(), kByteOrderMark.size());
    if (std::string_view(buffer_).substr(0, n) != kByteOrderMark.substr(0, n)) {
      start_ = false;
    } else if (n == kByteOrderMark.size()) {
      buffer_.erase(0, n);
      start_ = false;
    } else {
      return out;  // could still become a byte-order mark
    }
  }
  size_t begin = 0;
  for (;;) {
    const size_t end = buffer_.find_first_of("\r\n", begin);
    if (end == std::string::npos) break;
    take_line(std::string_view(buffer_).substr(begin, end - begin), out);
    begin = end + 1;
    if (buffer_[end] == '\r') {
      if (begin == buffer_.size()) {
        skip_lf_ = true;
      } else if (buffer_[begin] == '\n') {
        ++begin;
      }
    }
  }
  buffer_.erase(0, begin);
  return out;
}

bool SseSplitter::pending() const { return !buffer_.empty() || has_fields_; }

void SseSplitter::take_line(std::string_view raw, std::vector<SseEvent>& out) {
  if (raw.empty()) {
    if (has_data_) {
      out.push_back({event_.empty() ? std::string("message") : event_, data_, last_id_});
    }
    event_.clear();
    data_.clear();
    has_data_ = false;
    has_fields_ = false;
    return;
  }
  if (raw.front() == ':') return;  // a comment, often a keep-alive
  const std::string line = valid_utf8(raw);
  const size_t colon = line.find(':');
  const std::string_view field = std::string_view(line).substr(0, colon);
  std::string_view value;
  if (colon != std::string::npos) {
    value = std::string_view(line).substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  has_fields_ = true;
  if (field == "event") {
    event_ = value;
  } else if (field == "data") {
    if (has_data_) data_ += '\n';
    data_ += value;
    has_data_ = true;
  } else if (field == "id") {
    if (value.find('\0') == std::string_view::npos) last_id_ = value;
  }
  // "retry" and unknown fields change nothing an event carries.
}

}  // namespace kelm::net

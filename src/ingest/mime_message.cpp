/*
 * Opens GObject and GMime at run time, looks up by name the functions the mail reader calls,
 * initialises GMime and records its type ids in a MimeLibrary. mime_library hands out that one
 * table for the process, or the failure that kept it from being filled. parse_mime_message works
 * only through the table, so a caller gets the table first and then passes raw bytes through a
 * stream and a parser to an owned message. The handles keep a pointer to the table, because
 * releasing an object goes through it as well.
 */
#include "ingest/mime_message.h"

#include "core/shared_library.h"

namespace kelm::ingest {
namespace {

constexpr std::string_view kWhat = "the mail reader library";

// Only ever called inside functions_once, so g_mime_init, which is not safe to race, runs once
// and before any thread asks GMime for a type.
Result<MimeLibrary> open_mime() {
  KELM_TRY(const SharedLibrary gobject,
           SharedLibrary::open("libgobject-2.0.so.0", kWhat, "libglib2.0-0"));
  KELM_TRY(const SharedLibrary gmime,
           SharedLibrary::open("libgmime-3.0.so.0", kWhat, "libgmime-3.0-0"));
  // The pointers in m start out unset, and a chain of lookups stops at the first name it does not
  // find. A partly filled table must therefore not leave this function, which is why both chains
  // return their failure before m is used.
  MimeLibrary m;
  const bool object_found = gobject.find("g_object_unref", m.object_unref) &&
                            gobject.find("g_type_check_instance_is_a", m.instance_is_a) &&
                            gobject.find("g_type_check_instance_cast", m.instance_cast);
  if (!object_found) return fail(gobject.too_old());

  // The type getters are called once, to fill m.types below, so they stay local and do not become
  // members of the table.
  decltype(&::g_mime_object_get_type) object_type = nullptr;
  decltype(&::g_mime_message_get_type) message_type = nullptr;
  decltype(&::g_mime_part_get_type) part_type = nullptr;
  decltype(&::g_mime_text_part_get_type) text_part_type = nullptr;
  decltype(&::g_mime_multipart_get_type) multipart_type = nullptr;
  decltype(&::g_mime_stream_get_type) stream_type = nullptr;
  decltype(&::internet_address_get_type) address_type = nullptr;
  decltype(&::internet_address_group_get_type) address_group_type = nullptr;
  decltype(&::internet_address_mailbox_get_type) address_mailbox_type = nullptr;
  // Each name is a plain string that the compiler cannot compare with the pointer beside it. A
  // name paired with the wrong member would still build and then be called with the wrong
  // signature, so change the two together.
  const bool found =
      gmime.find("g_mime_init", m.init) &&
      gmime.find("g_mime_stream_mem_new_with_buffer", m.stream_mem_new_with_buffer) &&
      gmime.find("g_mime_parser_new_with_stream", m.parser_new_with_stream) &&
      gmime.find("g_mime_parser_construct_message", m.parser_construct_message) &&
      gmime.find("g_mime_parser_options_new", m.parser_options_new) &&
      gmime.find("g_mime_parser_options_free", m.parser_options_free) &&
      gmime.find("g_mime_parser_options_set_address_compliance_mode",
                 m.set_address_compliance_mode) &&
      gmime.find("g_mime_message_get_subject", m.message_get_subject) &&
      gmime.find("g_mime_message_get_message_id", m.message_get_message_id) &&
      gmime.find("g_mime_message_get_to", m.message_get_to) &&
      gmime.find("g_mime_message_get_cc", m.message_get_cc) &&
      gmime.find("g_mime_message_get_mime_part", m.message_get_mime_part) &&
      gmime.find("g_mime_object_get_header", m.object_get_header) &&
      gmime.find("g_mime_object_get_content_type", m.object_get_content_type) &&
      gmime.find("g_mime_content_type_is_type", m.content_type_is_type) &&
      gmime.find("g_mime_multipart_get_count", m.multipart_get_count) &&
      gmime.find("g_mime_multipart_get_part", m.multipart_get_part) &&
      gmime.find("g_mime_multipart_get_prologue", m.multipart_get_prologue) &&
      gmime.find("g_mime_part_is_attachment", m.part_is_attachment) &&
      gmime.find("g_mime_text_part_get_text", m.text_part_get_text) &&
      gmime.find("g_mime_references_parse", m.references_parse) &&
      gmime.find("g_mime_references_length", m.references_length) &&
      gmime.find("g_mime_references_get_message_id", m.references_get_message_id) &&
      gmime.find("g_mime_references_free", m.references_free) &&
      gmime.find("internet_address_list_parse", m.address_list_parse) &&
      gmime.find("internet_address_list_length", m.address_list_length) &&
      gmime.find("internet_address_list_get_address", m.address_list_get_address) &&
      gmime.find("internet_address_get_name", m.address_get_name) &&
      gmime.find("internet_address_group_get_members", m.address_group_get_members) &&
      gmime.find("internet_address_mailbox_get_addr", m.address_mailbox_get_addr) &&
      gmime.find("g_mime_object_get_type", object_type) &&
      gmime.find("g_mime_message_get_type", message_type) &&
      gmime.find("g_mime_part_get_type", part_type) &&
      gmime.find("g_mime_text_part_get_type", text_part_type) &&
      gmime.find("g_mime_multipart_get_type", multipart_type) &&
      gmime.find("g_mime_stream_get_type", stream_type) &&
      gmime.find("internet_address_get_type", address_type) &&
      gmime.find("internet_address_group_get_type", address_group_type) &&
      gmime.find("internet_address_mailbox_get_type", address_mailbox_type);
  if (!found) return fail(gmime.too_old());

  // Comes after the check on found, since m.init is an unset pointer if its lookup failed, and
  // before the type getters below.
  m.init();
  m.types = MimeLibrary::Types{
      .object = object_type(),
      .message = message_type(),
      .part = part_type(),
      .text_part = text_part_type(),
      .multipart = multipart_type(),
      .stream = stream_type(),
      .address = address_type(),
      .address_group = address_group_type(),
      .address_mailbox = address_mailbox_type(),
  };
  return m;
}

}  // namespace

Result<const MimeLibrary*> mime_library() { return functions_once<MimeLibrary, open_mime>(); }

// The null options make GMime parse with its defaults. Stream and parser are released on return,
// parser first, and a null message passes through owned as an empty handle. The returned handle
// points at mime, so the table has to outlive the message.
GObjectPtr<GMimeMessage> parse_mime_message(const MimeLibrary& mime, std::string_view raw) {
  auto stream = owned(mime, mime.stream_mem_new_with_buffer(raw.data(), raw.size()));
  auto parser = owned(mime, mime.parser_new_with_stream(stream.get()));
  return owned(mime, mime.parser_construct_message(parser.get(), nullptr));
}

}  // namespace kelm::ingest

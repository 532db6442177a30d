#pragma once
// GMime for the ingest code that parses mail: the library's functions, one process-wide
// initialisation and owning handles. Included only by implementation files, so GMime stays out
// of the public headers.
//
// GMime, and GObject and GIO behind it, are opened on the first message read rather than by the
// dynamic loader at start: with the libraries they bring they cost every start of the program
// several milliseconds, and most command-line calls never read a message.

#include <gmime/gmime.h>

#include <memory>
#include <string_view>

#include "core/result.h"

namespace kelm::ingest {

// The functions the mail reader calls, reached through pointers into the opened libraries, and
// the GObject types it tests objects against. Filled once for the process by `mime_library`;
// every member is set.
struct MimeLibrary {
  // GObject's; GMime objects are GObjects and are released through it.
  decltype(&::g_object_unref) object_unref;
  decltype(&::g_type_check_instance_is_a) instance_is_a;
  decltype(&::g_type_check_instance_cast) instance_cast;

  decltype(&::g_mime_init) init;
  decltype(&::g_mime_stream_mem_new_with_buffer) stream_mem_new_with_buffer;
  decltype(&::g_mime_parser_new_with_stream) parser_new_with_stream;
  decltype(&::g_mime_parser_construct_message) parser_construct_message;
  decltype(&::g_mime_parser_options_new) parser_options_new;
  decltype(&::g_mime_parser_options_free) parser_options_free;
  decltype(&::g_mime_parser_options_set_address_compliance_mode) set_address_compliance_mode;
  decltype(&::g_mime_message_get_subject) message_get_subject;
  decltype(&::g_mime_message_get_message_id) message_get_message_id;
  decltype(&::g_mime_message_get_to) message_get_to;
  decltype(&::g_mime_message_get_cc) message_get_cc;
  decltype(&::g_mime_message_get_mime_part) message_get_mime_part;
  decltype(&::g_mime_object_get_header) object_get_header;
  decltype(&::g_mime_object_get_content_type) object_get_content_type;
  decltype(&::g_mime_content_type_is_type) content_type_is_type;
  decltype(&::g_mime_multipart_get_count) multipart_get_count;
  decltype(&::g_mime_multipart_get_part) multipart_get_part;
  decltype(&::g_mime_multipart_get_prologue) multipart_get_prologue;
  decltype(&::g_mime_part_is_attachment) part_is_attachment;
  decltype(&::g_mime_text_part_get_text) text_part_get_text;
  decltype(&::g_mime_references_parse) references_parse;
  decltype(&::g_mime_references_length) references_length;
  decltype(&::g_mime_references_get_message_id) references_get_message_id;
  decltype(&::g_mime_references_free) references_free;
  decltype(&::internet_address_list_parse) address_list_parse;
  decltype(&::internet_address_list_length) address_list_length;
  decltype(&::internet_address_list_get_address) address_list_get_address;
  decltype(&::internet_address_get_name) address_get_name;
  decltype(&::internet_address_group_get_members) address_group_get_members;
  decltype(&::internet_address_mailbox_get_addr) address_mailbox_get_addr;

  // The registered types, asked of GMime after g_mime_init registered them.
  struct Types {
    GType object;
    GType message;
    GType part;
    GType text_part;
    GType multipart;
    GType stream;
    GType address;
    GType address_group;
    GType address_mailbox;
  } types;

  // Whether the object is an instance of the type (or of one derived from it); false for null.
  bool is_a(const void* object, GType type) const {
    return instance_is_a(static_cast<GTypeInstance*>(const_cast<void*>(object)), type) != FALSE;
  }

  // The object as an instance of the type, checked the way GObject's cast macros check it: a
  // wrong type is reported on standard error by GObject and the pointer is given unchanged.
  template <class To>
  To* as(const void* object, GType type) const {
    return reinterpret_cast<To*>(
        instance_cast(static_cast<GTypeInstance*>(const_cast<void*>(object)), type));
  }
};

// The libraries, opened and initialised (g_mime_init) the first time any thread asks; later calls
// wait for that to finish and give the same answer: the functions, or the sentence saying why
// the mail reader could not be loaded.
Result<const MimeLibrary*> mime_library();

struct GObjectUnref {
  const MimeLibrary* mime = nullptr;
  void operator()(gpointer object) const {
    if (object != nullptr) mime->object_unref(object);
  }
};
template <class T>
using GObjectPtr = std::unique_ptr<T, GObjectUnref>;

template <class T>
GObjectPtr<T> owned(const MimeLibrary& mime, T* object) {
  return GObjectPtr<T>(object, GObjectUnref{&mime});
}

// The message GMime reads from the bytes, or null when it cannot read one at all.
GObjectPtr<GMimeMessage> parse_mime_message(const MimeLibrary& mime, std::string_view raw);

}  // namespace kelm::ingest

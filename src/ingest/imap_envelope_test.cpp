/*
 * Checks how IMAP FETCH replies become mail records, without a server: small builders assemble
 * reply values by hand, and the tests pass them down the same path real replies take.
 * parse_envelope turns a reply into an envelope, parse_header_fields adds the header lines and
 * refuses an envelope without a sender, and mail_record_from_envelope or collect_spam_records
 * build the stored form. The helpers for bulk level, thread naming and header decoding are called
 * directly. Tables of cases carry the edge values, and SCOPED_TRACE names the case that failed.
 */
#include "ingest/imap_envelope.h"

#include <gtest/gtest.h>

#include "core/text.h"

namespace kelm::ingest {
namespace {

// Stands for the protocol's NIL, which is not the same as an empty string: a NIL subject parses to
// no subject at all, while str("") parses to an empty one.
ImapValue nil() { return ImapValue{}; }
ImapValue str(std::string text) {
  return ImapValue{
      .kind = ImapValue::Kind::kString, .text = std::move(text), .number = 0, .items = {}};
}
// Differs from str only in its kind. Flags arrive as bare atoms, dates and header text as strings,
// so the tests build each the way a server would send it.
ImapValue atom(std::string text) {
  return ImapValue{
      .kind = ImapValue::Kind::kAtom, .text = std::move(text), .number = 0, .items = {}};
}
// Takes 64 bits so that a test can pass a UID one past the 32-bit range, or a Gmail thread number,
// without losing digits before the parser sees it.
ImapValue num(std::uint64_t n) {
  return ImapValue{.kind = ImapValue::Kind::kNumber, .text = {}, .number = n, .items = {}};
}
ImapValue list(std::vector<ImapValue> items) {
  return ImapValue{
      .kind = ImapValue::Kind::kList, .text = {}, .number = 0, .items = std::move(items)};
}
// The section is what stands between the brackets of BODY[...]. It stays empty for attributes
// without one, and it is what tells a header block from a body part.
FetchAttribute attr(std::string name, ImapValue value, std::string section = {}) {
  return FetchAttribute{
      .name = std::move(name), .section = std::move(section), .value = std::move(value)};
}

// (date subject from sender reply-to to cc bcc in-reply-to message-id), with one From address.
ImapValue envelope(ImapValue subject, ImapValue name, ImapValue mailbox, ImapValue host) {
  // One address is a four-item list of name, source route, mailbox and host, so a single sender
  // needs a list within a list. The route stays NIL.
  ImapValue from = list({list({std::move(name), nil(), std::move(mailbox), std::move(host)})});
  // The same address list is copied into the from, sender and reply-to places; all ten places are
  // filled, since position alone gives each its meaning.
  return list({str("Tue, 5 Mar 2024 14:02:11 +0100"), std::move(subject), from, from, from, nil(),
               nil(), nil(), nil(), nil()});
}

FetchReply reply(std::vector<FetchAttribute> attributes) {
  return FetchReply{.sequence = 1, .attributes = std::move(attributes)};
}

// A reply with a UID, a valid date and a full sender, so parse_header_fields succeeds whatever
// header text is passed in. The header section asks for no FROM, so the sender comes from the
// ENVELOPE.
FetchReply usual_reply(std::string headers) {
  return reply(
      {attr("UID", num(42)), attr("INTERNALDATE", str("05-Mar-2024 14:02:11 +0100")),
       attr("FLAGS", list({atom("\\Seen")})),
       attr("ENVELOPE", envelope(str("Budget"), str("Ann"), str("ann"), str("example.com"))),
       attr("BODY", str(std::move(headers)),
            "HEADER.FIELDS (MESSAGE-ID REFERENCES IN-REPLY-TO LIST-UNSUBSCRIBE LIST-ID "
            "PRECEDENCE)")});
}

TEST(ParseEnvelope, ReadsFlagsInEveryCaseAndBackslashForm) {
  struct Case {
    std::vector<ImapValue> flags;
    bool seen;
    bool flagged;
  };
  // In the source "\\Seen" is one backslash and "\\\\Seen" is two; both count as seen, and so does
  // SEEN with none. Case is ignored. \Answered and $Forwarded set neither mark, and an empty list
  // leaves both false.
  const Case cases[] = {
      {{atom("\\Seen"), atom("\\Flagged")}, true, true},
      {{atom("\\\\Seen")}, true, false},
      {{atom("SEEN")}, true, false},
      {{atom("\\Answered"), atom("$Forwarded")}, false, false},
      {{atom("\\flagged")}, false, true},
      {{}, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.seen) + testing::PrintToString(c.flagged));
    const auto parsed = parse_envelope(reply({attr("UID", num(1)), attr("FLAGS", list(c.flags))}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->seen, c.seen);
    EXPECT_EQ(parsed->flagged, c.flagged);
  }
}

// A repeated FLAGS replaces the earlier one instead of adding to it: \Seen followed by \Flagged
// ends as flagged and unread. The UID follows the same rule, so 3 and then 9 gives 9.
TEST(ParseEnvelope, LaterItemsOfTheSameKindWin) {
  const auto parsed =
      parse_envelope(reply({attr("FLAGS", list({atom("\\Seen")})), attr("UID", num(3)),
                            attr("FLAGS", list({atom("\\Flagged")})), attr("UID", num(9))}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->uid, 9u);
  EXPECT_FALSE(parsed->seen);
  EXPECT_TRUE(parsed->flagged);
}

TEST(ParseEnvelope, ReplyWithoutUidGivesNothing) {
  EXPECT_FALSE(parse_envelope(reply({attr("FLAGS", list({atom("\\Seen")}))})));
  // 4294967296 is 2^32, one more than a 32-bit UID can hold. Cut down to 32 bits it would turn
  // into UID 0, so the reply is refused like one with no UID.
  EXPECT_FALSE(parse_envelope(reply({attr("UID", num(4294967296ull))})));
}

TEST(ParseEnvelope, InternalDateBecomesUtcWithMilliseconds) {
  struct Case {
    std::string_view date;
    std::optional<std::string> want;
  };
  // The offset is subtracted: 14:02:11 +0100 is 13:02:11 UTC, and 23:30 -0130 moves 90 minutes on,
  // to 01:00 the next day. A space-padded day and a lower-case month are accepted, and an instant
  // before 1970 still works. A day that does not exist, a foreign month name, missing seconds or
  // zone, hour 25 and the RFC 3339 form give no date.
  const Case cases[] = {
      {"05-Mar-2024 14:02:11 +0100", "2024-03-05T13:02:11.000Z"},
      {"05-Mar-2024 14:02:11 +0000", "2024-03-05T14:02:11.000Z"},
      {" 5-mar-2024 23:30:00 -0130", "2024-03-06T01:00:00.000Z"},
      {"01-Jan-1970 00:30:00 +0100", "1969-12-31T23:30:00.000Z"},
      {"29-Feb-2023 10:00:00 +0000", std::nullopt},
      {"05-Mrz-2024 14:02:11 +0100", std::nullopt},
      {"05-Mar-2024 14:02 +0100", std::nullopt},
      {"05-Mar-2024 14:02:11", std::nullopt},
      {"05-Mar-2024 25:02:11 +0000", std::nullopt},
      {"2024-03-05T14:02:11Z", std::nullopt},
      // Beyond what the clock holds: left out instead of wrapping round.
      {"01-Jan-2300 00:00:00 +0000", std::nullopt},
      {"01-Jan-99999 00:00:00 +0000", std::nullopt},
      {"01-Jan-1500 00:00:00 +0000", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.date);
    const auto parsed = parse_envelope(
        reply({attr("UID", num(1)), attr("INTERNALDATE", str(std::string(c.date)))}));
    // A bad date does not cost the envelope: the parse succeeds and only received_at stays empty.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->received_at, c.want);
  }
}

TEST(ParseEnvelope, SenderNeedsBothMailboxAndHost) {
  struct Case {
    ImapValue mailbox;
    ImapValue host;
    std::optional<std::string> want;
  };
  // An address needs text on both sides of the @, and NIL counts like an empty string. The letter
  // case is kept as sent. The byte 0xFF can't occur in UTF-8, so it becomes U+FFFD, the three
  // bytes EF BF BD.
  const Case cases[] = {
      {str("Ann.Lee"), str("Example.COM"), "Ann.Lee@Example.COM"},
      {str("root"), str(""), std::nullopt},
      {str("root"), nil(), std::nullopt},
      {str(""), str("example.com"), std::nullopt},
      {str("a\xff"), str("b.example"), "a\xef\xbf\xbd@b.example"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mailbox.text + "@" + c.host.text);
    const auto parsed = parse_envelope(
        reply({attr("UID", num(1)), attr("INTERNALDATE", str("05-Mar-2024 14:02:11 +0100")),
               attr("ENVELOPE", envelope(nil(), nil(), c.mailbox, c.host))}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->from_email, c.want);
    // The date in this reply is valid, so the sender alone decides whether header fields come
    // back.
    EXPECT_EQ(parse_header_fields(*parsed).has_value(), c.want.has_value());
  }
}

// From headers as real mail carries them, broken ones among them. The server's ENVELOPE here
// names no usable address (a group it opened and never closed), as servers answer for several of
// them: the header itself is what holds the sender.
TEST(ParseEnvelope, ReadsTheFirstSenderOfBrokenFromHeaders) {
  struct Case {
    std::string from;
    std::optional<std::string> email;
    std::optional<std::string> name;
  };
  const Case cases[] = {
      {R"(qvaC:"\My Documents\...\50 FROM fields newaddresses.txt" <bhOurbestmonth@yahoo.com>)",
       "bhOurbestmonth@yahoo.com", "My Documents...50 FROM fields newaddresses.txt"},
      {"Team: Ann <ann@example.com>;", "ann@example.com", "Ann"},
      {"Bob <bob@example.org", "bob@example.org", "Bob"},
      {R"("Smith\, John" <john@example.com>)", "john@example.com", "Smith, John"},
      {R"("C:\\Users\\pat" <pat@example.com>)", "pat@example.com", R"(C:\Users\pat)"},
      {"=?UTF-8?B?SsO8cmdlbg==?= <j@example.de>", "j@example.de", "Jürgen"},
      {"=?UTF-8?Q?Doe=2C_Jane_=3Cjane@evil.example=3E?= <jane@example.com>", "jane@example.com",
       "Doe, Jane <jane@evil.example>"},
      {"Jos\xc3\xa9 <jose@example.es>", "jose@example.es", "José"},
      {"bare@example.com", "bare@example.com", std::nullopt},
      {"<@relay.example:ann@example.com>", "ann@example.com", std::nullopt},
      {"bob@example.org (Bob Lee)", "bob@example.org", "Bob Lee"},
      {"Bob (bob@example.org)", "bob@example.org", std::nullopt},
      {"alice@example.com bob@example.com", "alice@example.com", std::nullopt},
      {"Alice <alice@example.com> Bob <bob@example.org>", "alice@example.com", "Alice"},
      {"Ann\r\n <ann@example.com>", "ann@example.com", "Ann"},
      {"", std::nullopt, std::nullopt},
      {"John Smith", std::nullopt, std::nullopt},
      {"undisclosed-recipients:;", std::nullopt, std::nullopt},
      {"<>", std::nullopt, std::nullopt},
  };
  // A group opens with an entry whose host is NIL and whose mailbox is the group's name. With no
  // host there is nothing to join into an address, which leaves the From line as the sole source.
  const ImapValue unclosed_group = list({list({nil(), nil(), str("qvaC"), nil()})});
  const ImapValue server_envelope =
      list({str("Tue, 5 Mar 2024 14:02:11 +0100"), str("Hello"), unclosed_group, unclosed_group,
            unclosed_group, nil(), nil(), nil(), nil(), nil()});
  for (const auto& c : cases) {
    SCOPED_TRACE(c.from);
    // Message-ID follows each From value, so an empty or broken From is tested as one field among
    // others, and the blank line closes the block as a server's reply does.
    const std::string headers = "From: " + c.from + "\r\nMessage-ID: <m1@example.org>\r\n\r\n";
    const auto parsed = parse_envelope(
        reply({attr("UID", num(1)), attr("INTERNALDATE", str("05-Mar-2024 14:02:11 +0100")),
               attr("ENVELOPE", server_envelope),
               attr("BODY", str(headers), "HEADER.FIELDS (FROM MESSAGE-ID)")}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->from_email, c.email);
    EXPECT_EQ(parsed->from_name, c.name);
    const auto fields = parse_header_fields(*parsed);
    // Stops the test on a mismatch, because the comparison below dereferences c.email and may do
    // so only when both sides have a value.
    ASSERT_EQ(fields.has_value(), c.email.has_value());
    if (fields) {
      EXPECT_EQ(fields->from_email, *c.email);
    }
  }
}

// A valid From whose name is 60,000 letters in encoded words: kept as its first 255 and "…",
// from the header as from the envelope.
TEST(ParseEnvelope, KeepsALongSenderNameToItsBound) {
  std::string words;
  // A thousand words of 60 letters make 60,000. The space between two neighbouring encoded words
  // is dropped on decoding, so the name becomes one unbroken run of letters.
  for (int i = 0; i < 1000; ++i) words += (i ? " " : "") + std::string("=?UTF-8?Q?") + std::string(60, 'a') + "?=";
  // The mark comes on top of the 255 letters here, so the kept name is 256 characters long. The
  // subject's bound works differently and counts the mark in.
  const std::string kept = std::string(255, 'a') + "\u2026";
  const auto from_header = parse_envelope(reply(
      {attr("UID", num(1)), attr("ENVELOPE", envelope(str("Hi"), str("Ann"), str("ann"), str("example.com"))),
       attr("BODY", str("From: " + words + " <long@example.com>\r\n\r\n"), "HEADER.FIELDS (FROM)")}));
  ASSERT_TRUE(from_header);
  EXPECT_EQ(from_header->from_email, "long@example.com");
  EXPECT_EQ(from_header->from_name, kept);

  // Without a header section the ENVELOPE supplies the name, and the same bound has to hold on
  // that path.
  const auto from_envelope = parse_envelope(
      reply({attr("UID", num(1)), attr("ENVELOPE", envelope(str("Hi"), str(words), str("long"), str("example.com")))}));
  ASSERT_TRUE(from_envelope);
  EXPECT_EQ(from_envelope->from_name, kept);
}

// A subject is kept to its bound after its encoded words are decoded, the cut marked; one within
// the bound is kept whole.
TEST(ParseEnvelope, KeepsASubjectToItsBound) {
  std::string encoded;
  // 2,000 words of 50 letters decode to 100,000. Their encoded form is longer still, so a cut made
  // before decoding would keep fewer letters than expected.
  for (int i = 0; i < 2000; ++i) encoded += (i ? " " : "") + std::string("=?UTF-8?Q?") + std::string(50, 'e') + "?=";
  struct Case {
    const char* what;
    std::string sent;
    std::string kept;
  };
  // The bound is 998 characters with the mark included: exactly 998 letters pass untouched, while
  // a longer subject keeps 997 and the mark.
  const Case cases[] = {
      {"plain, within the bound", std::string(998, 'p'), std::string(998, 'p')},
      {"plain, 100,000 letters", std::string(100000, 'p'), std::string(997, 'p') + "\u2026"},
      {"encoded words, 100,000 letters", encoded, std::string(997, 'e') + "\u2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto parsed = parse_envelope(
        reply({attr("UID", num(1)), attr("ENVELOPE", envelope(str(c.sent), str("Ann"), str("ann"), str("example.com")))}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->subject, c.kept);
  }
}

TEST(ParseEnvelope, DecodesSubjectAndName) {
  // The space before "menu" stays, because it stands between an encoded word and plain text. The
  // one between the two name words is dropped, and the gap in "Jürgen Müller" comes from the
  // underscore in the second word. The words use different character sets: ü is C3 BC in the first
  // and the single byte FC in the second.
  const auto parsed = parse_envelope(
      reply({attr("UID", num(1)),
             attr("ENVELOPE", envelope(str("=?UTF-8?B?Q2Fmw6k=?= menu"),
                                       str("=?utf-8?q?J=C3=BCrgen?= =?iso-8859-1?q?_M=FCller?="),
                                       str("j"), str("x.de")))}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->subject, "Café menu");
  EXPECT_EQ(parsed->from_name, "Jürgen Müller");

  const auto blank = parse_envelope(
      reply({attr("UID", num(1)), attr("ENVELOPE", envelope(str(""),
                                                            str("=?utf-8?q?"
                                                                "?="),
                                                            str("j"), str("x.de")))}));
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->subject, "");
  EXPECT_EQ(blank->from_name, std::nullopt);

  const auto none = parse_envelope(reply(
      {attr("UID", num(1)), attr("ENVELOPE", envelope(nil(), nil(), str("j"), str("x.de")))}));
  ASSERT_TRUE(none);
  EXPECT_EQ(none->subject, std::nullopt);
  EXPECT_EQ(none->from_name, std::nullopt);
}

TEST(DecodeHeaderText, AnswersValidUtf8ForAnyBytes) {
  EXPECT_EQ(decode_header_text("plain words"), "plain words");
  // The literal is broken before the e because a hex escape takes in every hex digit that follows
  // it, and \x9fe would be one escape.
  EXPECT_EQ(decode_header_text("Gr\xc3\xbc\xc3\x9f"
                               "e"),
            "Grüße");
  // Which character set GMime guesses for stray 8-bit bytes is its own affair; the text that
  // comes back is always valid UTF-8 and keeps the readable part.
  const std::string decoded = decode_header_text("caf\xe9 \xff");
  EXPECT_TRUE(valid_utf8(decoded)) << decoded;
  EXPECT_TRUE(decoded.starts_with("caf")) << decoded;
}

TEST(ParseEnvelope, KeepsHeaderSectionAndGmailThread) {
  // This reply has no date and no sender, yet it parses: the UID is enough at this stage. The text
  // of section 1 must not end up in header_bytes, and the thread number is beyond 2^53, so it
  // would change if it ever passed through a double.
  const auto parsed = parse_envelope(
      reply({attr("UID", num(5)), attr("X-GM-THRID", num(1792345678901234567ull)),
             attr("BODY", str("ignored"), "1"),
             attr("BODY", str("List-Id: <x.lists>\r\n\r\n"), "HEADER.FIELDS (LIST-ID)")}));
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->gmail_thread, 1792345678901234567ull);
  EXPECT_EQ(parsed->header_bytes, "List-Id: <x.lists>\r\n\r\n");
}

TEST(ParseHeaderFields, ReadsIdsForThreading) {
  // The References field is folded over two lines and comes back on one, with a single space where
  // the fold was. List-Unsubscribe alone gives bulk level 1.
  const auto envelope_of = parse_envelope(
      usual_reply("Message-ID: <self.3@x>\r\nReferences: <root.1@x>\r\n <parent.2@x>\r\n"
                  "In-Reply-To: <parent.2@x>\r\nList-Unsubscribe: <mailto:u@x>\r\n\r\n"));
  ASSERT_TRUE(envelope_of);
  const auto parsed = parse_header_fields(*envelope_of);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->message_id, "<self.3@x>");
  EXPECT_EQ(parsed->references, "<root.1@x> <parent.2@x>");
  EXPECT_EQ(parsed->in_reply_to, "<parent.2@x>");
  EXPECT_EQ(parsed->bulk, 1);
  EXPECT_EQ(parsed->from_email, "ann@example.com");
  EXPECT_EQ(parsed->received_at, "2024-03-05T13:02:11.000Z");
  EXPECT_EQ(parsed->subject, "Budget");
  EXPECT_EQ(parsed->from_name, "Ann");
  EXPECT_TRUE(parsed->seen);

  // When a Message-ID field holds two ids, the second is kept.
  const auto two_ids =
      parse_header_fields(*parse_envelope(usual_reply("Message-ID: <a@x> <b@x>\r\n\r\n")));
  ASSERT_TRUE(two_ids);
  EXPECT_EQ(two_ids->message_id, "<b@x>");

  // An empty header block is no failure: the ids become empty strings and the bulk level 0, while
  // sender and date still come from the other parts of the reply.
  const auto empty = parse_header_fields(*parse_envelope(usual_reply("")));
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->message_id, "");
  EXPECT_EQ(empty->references, "");
  EXPECT_EQ(empty->in_reply_to, "");
  EXPECT_EQ(empty->bulk, 0);
}

TEST(BulkLevel, ListBeatsBulkAndValuesAreTrimmedAndFolded) {
  struct Case {
    std::string_view headers;
    std::uint8_t want;
  };
  // Level 2 means a mailing list (List-Id, or Precedence: list), level 1 bulk mail
  // (List-Unsubscribe, or Precedence of bulk or junk), and 0 neither. The higher level wins
  // whatever the order of the fields. A continuation line belongs to the header before it, so one
  // at the start, or after a line that is no header, counts for nothing. Reading ends at the blank
  // line.
  const Case cases[] = {
      {"List-ID: <team.example.com>\r\n", 2},
      {"List-Unsubscribe: <mailto:off@example.com>\r\n", 1},
      {"List-Unsubscribe: <https://x>\r\nList-Id: x\r\n", 2},
      {"Precedence:  BULK  \r\n", 1},
      {"Precedence: junk\n", 1},
      {"Precedence: list\r\n", 2},
      {"Precedence: first-class\r\n", 0},
      {"Precedence:\r\n bulk\r\n", 1},
      {" list-id: stray continuation\r\nX: y\r\n", 0},
      {"Subject: hi\r\n\r\nList-Id: after the blank line\r\n", 0},
      {"not a header\r\n list-id: x\r\n", 0},
      {"", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.headers);
    EXPECT_EQ(bulk_level(c.headers), c.want);
  }
}

TEST(ImapThreadId, FirstRuleThatAppliesNamesTheThread) {
  struct Case {
    std::optional<std::uint64_t> gmail;
    std::string_view references;
    std::string_view in_reply_to;
    std::string_view fallback;
    std::string_view want;
  };
  // The order is the Gmail number, the first id in References, the first id in In-Reply-To, then
  // the fallback. A field of spaces counts as empty and passes the choice on. The fallback is
  // trimmed: " <self.3> " gives ref:<self.3>.
  const Case cases[] = {
      {12345678901ull, "<root.1>", "<parent.2>", "<self.3>", "gmthrid:12345678901"},
      {std::nullopt, "<root.1> <parent.2>", "<parent.2>", "<self.3>", "ref:<root.1>"},
      {std::nullopt, "  ", "<parent.2> <other>", "<self.3>", "ref:<parent.2>"},
      {std::nullopt, "", "", " <self.3> ", "ref:<self.3>"},
      {std::nullopt, "", "", "imap:a:INBOX:7:42", "ref:imap:a:INBOX:7:42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(imap_thread_id(c.gmail, c.references, c.in_reply_to, c.fallback), c.want);
  }
}

// Builds an envelope with both flags set and its date already in stored form. With message_id left
// empty, the thread has to be named after the record's own id.
ParsedEnvelope parsed_from(std::string from, std::string message_id = {}) {
  ParsedEnvelope parsed;
  parsed.from_email = std::move(from);
  parsed.received_at = "2024-03-05T13:02:11.000Z";
  parsed.message_id = std::move(message_id);
  parsed.subject = "Hi";
  parsed.seen = true;
  parsed.flagged = true;
  return parsed;
}

TEST(MailRecordFromEnvelope, FillsIdThreadAndFlags) {
  const std::vector<std::string> own;
  // The folder name holds a colon of its own and goes into the id unescaped, so UIDVALIDITY 7 and
  // UID 42 are to be found from the right-hand end of the id. No own address is given and the
  // folder is not a sent one, so the direction stays unknown.
  const auto record =
      mail_record_from_envelope("acct", "Work:2024", own, 7, 42, parsed_from("a@x.com"));
  EXPECT_EQ(record.id, "imap:acct:Work:2024:7:42");
  EXPECT_EQ(record.account, "acct");
  EXPECT_EQ(record.thread_id, "ref:imap:acct:Work:2024:7:42");
  EXPECT_EQ(record.received_at, "2024-03-05T13:02:11.000Z");
  EXPECT_TRUE(record.is_read);
  EXPECT_TRUE(record.is_starred);
  EXPECT_FALSE(record.has_attachments);
  EXPECT_EQ(record.direction, std::nullopt);
  EXPECT_EQ(record.snippet, std::nullopt);
  EXPECT_EQ(record.importance, std::nullopt);

  // With a Message-ID and no references, the thread takes the message's own id, so later replies
  // that refer to it can join.
  const auto with_id =
      mail_record_from_envelope("acct", "INBOX", own, 7, 43, parsed_from("a@x.com", "<self.3@x>"));
  EXPECT_EQ(with_id.thread_id, "ref:<self.3@x>");
}

TEST(MailRecordFromEnvelope, DirectionFollowsSentFolderThenOwnAddress) {
  struct Case {
    std::string_view folder;
    std::string_view from;
    std::vector<std::string> own;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"sent items", "someone@else.com", {}, "outbound"},
      {"[GMAIL]/SENT MAIL", "someone@else.com", {"me@co.com"}, "outbound"},
      {"Archive", " Me@Co.com ", {"me@co.com"}, "outbound"},
      {"Archive", "someone@else.com", {"me@co.com"}, "inbound"},
      {"INBOX", "me@co.com", {"me@co.com"}, "outbound"},
      {"INBOX", "someone@else.com", {}, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.folder) + " " + std::string(c.from));
    const auto record =
        mail_record_from_envelope("acct", c.folder, c.own, 1, 1, parsed_from(std::string(c.from)));
    EXPECT_EQ(record.direction, c.want);
  }
}

TEST(CollectSpamRecords, SkipsUnusableEnvelopesAndKeepsOrder) {
  std::vector<ImapEnvelope> envelopes;
  // UID 12 has an empty host, so its envelope parses but has no sender. It is put between two
  // usable ones to show that dropping it leaves the others in order.
  for (const auto& [uid, host] : std::vector<std::pair<std::uint64_t, std::string>>{
           {11, "spam.example"}, {12, ""}, {13, "junk.example"}}) {
    auto envelope_of = parse_envelope(
        reply({attr("UID", num(uid)), attr("INTERNALDATE", str("05-Mar-2024 14:02:11 +0000")),
               attr("FLAGS", list({atom("\\Seen"), atom("\\Flagged")})),
               attr("ENVELOPE", envelope(str("Win"), str("Prize"), str("x"), str(host)))}));
    ASSERT_TRUE(envelope_of);
    envelopes.push_back(*envelope_of);
  }
  // The 5 is the folder's UIDVALIDITY and comes before the UID in each id. The second record is
  // UID 13, so a position in the answer does not match the position in the input.
  const auto records = collect_spam_records(envelopes, "acct", "[Gmail]/Spam", 5);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].id, "imap:acct:[Gmail]/Spam:5:11");
  EXPECT_EQ(records[0].thread_id, "ref:imap:acct:[Gmail]/Spam:5:11");
  EXPECT_EQ(records[0].from_email, "x@spam.example");
  EXPECT_EQ(records[0].from_name, "Prize");
  EXPECT_EQ(records[0].subject, "Win");
  EXPECT_EQ(records[0].received_at, "2024-03-05T14:02:11.000Z");
  EXPECT_TRUE(records[0].is_read);
  EXPECT_EQ(records[0].snippet, std::nullopt);
  EXPECT_EQ(records[1].id, "imap:acct:[Gmail]/Spam:5:13");
}

}  // namespace
}  // namespace kelm::ingest

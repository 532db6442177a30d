/*
 * Checks the parts of the IMAP wire layer that need no connection: parsing, framing, quoting, the
 * refusal text and the trust anchors. The parser's main table compares strings, because the show
 * overloads flatten a response, its values and its FETCH attributes into one line, so a row states
 * the input bytes and the expected result. The other tables compare error texts, lengths or quoted
 * text directly. The trust anchor tests share the test override of the anchor file, so they set or
 * clear it themselves instead of relying on the order in which they run.
 */
#include "ingest/imap_client.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <filesystem>
#include <string>
#include <string_view>

namespace kelm::ingest {
namespace {

// A compact rendering of a parsed value, so that a table row can state a whole response.
std::string show(const ImapValue& value) {
  switch (value.kind) {
    case ImapValue::Kind::kNil:
      return "NIL";
    case ImapValue::Kind::kNumber:
      return std::to_string(value.number);
    case ImapValue::Kind::kAtom:
      return value.text;
    // Strings keep their double quotes while atoms and numbers are bare, so a row can tell the
    // atom NIL from the text "NIL". A number and an atom of the same digits look alike.
    case ImapValue::Kind::kString: {
      std::string out = "\"";
      // CR and LF become visible escapes, but inner quotes and backslashes are copied raw: the
      // value Hi "you" is shown as "Hi "you"", which is what the expected strings hold.
      for (char c : value.text) {
        if (c == '\r')
          out += "\\r";
        else if (c == '\n')
          out += "\\n";
        else
          out += c;
      }
      return out + "\"";
    }
    case ImapValue::Kind::kList: {
      std::string out = "(";
      // The output already holds the opening parenthesis, so a size above 1 means an item has been
      // written and a space is due. An empty list stays "()".
      for (const auto& item : value.items) out += (out.size() > 1 ? " " : "") + show(item);
      return out + ")";
    }
  }
  return "?";
}

// Every value brings its own leading space, so the result can be appended straight to a code or
// keyword, and an empty vector adds nothing.
std::string show(const std::vector<ImapValue>& values) {
  std::string out;
  for (const auto& v : values) out += " " + show(v);
  return out;
}

// Fields that are absent leave no trace in the output, so a stray status, number or code makes a
// row fail just as a missing one does. The unreadable field is not rendered and needs its own
// check.
std::string show(const ImapResponse& r) {
  std::string out;
  switch (r.kind) {
    case ImapResponse::Kind::kContinuation:
      return "+ text=" + r.text;
    case ImapResponse::Kind::kTagged:
      out = "tag " + r.tag;
      break;
    case ImapResponse::Kind::kUntagged:
      out = "*";
      break;
  }
  if (r.status) out += " status=" + std::string(status_word(*r.status));
  if (!r.code.empty()) out += " code=" + r.code + show(r.code_values);
  // The text is tied to the status, not to being non-empty: an empty text still shows as " text=".
  if (r.status) out += " text=" + r.text;
  if (r.number) out += " #" + std::to_string(*r.number);
  if (!r.keyword.empty()) out += " " + r.keyword + show(r.values);
  if (r.fetch) {
    out += " {";
    // BODY gets its brackets even when the section is empty, so a whole-message fetch reads
    // BODY[]=NIL.
    for (const auto& a : r.fetch->attributes)
      out += " " + a.name + (a.name == "BODY" ? "[" + a.section + "]" : "") + "=" + show(a.value);
    out += " }";
  }
  return out;
}

TEST(ImapParser, ReadsTheResponsesTheProgramMeets) {
  // The header holds 40 bytes (19 + 19 + 2 for the blank line). The first row announces its
  // computed size, so the literal's count stays right if the text is edited.
  const std::string header = "Message-ID: <a@b>\r\nReferences: <c@d>\r\n\r\n";
  struct Case {
    std::string wire;
    std::string want;
  };
  // The rows also pin down normalising: lower-case item names come out upper-cased, the "<0>"
  // after a section is dropped, and {0} gives an empty string, not NIL. In {6} followed by Pa(r)s,
  // the parentheses belong to the literal because its bytes are counted, not scanned.
  const Case cases[] = {
      {"* 12 FETCH (UID 7 FLAGS (\\Seen $Label) BODY[HEADER.FIELDS (MESSAGE-ID REFERENCES)] {" +
           std::to_string(header.size()) + "}\r\n" + header +
           " INTERNALDATE \"17-Jul-1996 02:44:25 -0700\")\r\n",
       "* #12 FETCH { UID=7 FLAGS=(\\Seen $Label) BODY[HEADER.FIELDS (MESSAGE-ID REFERENCES)]="
       "\"Message-ID: <a@b>\\r\\nReferences: <c@d>\\r\\n\\r\\n\" "
       "INTERNALDATE=\"17-Jul-1996 02:44:25 -0700\" }"},
      {"* 2 fetch (uid 9 body[] NIL x-gm-thrid 1578963048375063891 body[header.fields "
       "(list-id)]<0> "
       "{0}\r\n)\r\n",
       "* #2 FETCH { UID=9 BODY[]=NIL X-GM-THRID=1578963048375063891 BODY[HEADER.FIELDS "
       "(LIST-ID)]=\"\" }"},
      {"* 3 FETCH (ENVELOPE (\"Mon, 2 Mar 2026 09:15:00 +0100\" \"Hi \\\"you\\\"\" ((\"Ann\" NIL "
       "\"ann\" "
       "\"example.com\")) NIL NIL NIL NIL NIL \"<r@x>\" \"<m@x>\") UID 4)\r\n",
       "* #3 FETCH { ENVELOPE=(\"Mon, 2 Mar 2026 09:15:00 +0100\" \"Hi \"you\"\" ((\"Ann\" NIL "
       "\"ann\" "
       "\"example.com\")) NIL NIL NIL NIL NIL \"<r@x>\" \"<m@x>\") UID=4 }"},
      {"* LIST (\\HasNoChildren \\Junk) \"/\" \"[Gmail]/Spam\"\r\n",
       "* LIST (\\HasNoChildren \\Junk) \"/\" \"[Gmail]/Spam\""},
      {"* LIST () \".\" \"a \\\"b\\\" \\\\c\"\r\n", "* LIST () \".\" \"a \"b\" \\c\""},
      {"* LIST (\\Noselect) NIL {6}\r\nPa(r)s\r\n", "* LIST (\\Noselect) NIL \"Pa(r)s\""},
      {"* LIST (\\HasNoChildren) \".\" 2024\r\n", "* LIST (\\HasNoChildren) \".\" 2024"},
      {"* OK [UIDVALIDITY 3857529045] UIDs valid\r\n",
       "* status=Ok code=UIDVALIDITY 3857529045 text=[UIDVALIDITY 3857529045] UIDs valid"},
      {"* OK [PERMANENTFLAGS (\\Deleted \\Seen \\*)] Limited\r\n",
       "* status=Ok code=PERMANENTFLAGS (\\Deleted \\Seen \\*) text=[PERMANENTFLAGS (\\Deleted "
       "\\Seen "
       "\\*)] Limited"},
      {"* OK [CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN] Dovecot ready.\r\n",
       "* status=Ok code=CAPABILITY IMAP4rev1 LITERAL+ AUTH=PLAIN text=[CAPABILITY IMAP4rev1 "
       "LITERAL+ AUTH=PLAIN] Dovecot ready."},
      {"* BYE Too many connections\r\n", "* status=Bye text=Too many connections"},
      {"* CAPABILITY IMAP4rev1 X-GM-EXT-1 UIDPLUS\r\n",
       "* CAPABILITY IMAP4rev1 X-GM-EXT-1 UIDPLUS"},
      {"* FLAGS (\\Answered \\Flagged $Forwarded)\r\n",
       "* FLAGS (\\Answered \\Flagged $Forwarded)"},
      {"* 172 EXISTS\r\n", "* #172 EXISTS"},
      {"* SEARCH\r\n", "* SEARCH"},
      {"* SEARCH 3 5 (MODSEQ 917162500)\r\n", "* SEARCH 3 5 (MODSEQ 917162500)"},
      {"K3 NO [AUTHENTICATIONFAILED] Authentication failed.\r\n",
       "tag K3 status=No code=AUTHENTICATIONFAILED text=[AUTHENTICATIONFAILED] Authentication "
       "failed."},
      {"K4 ok [READ-ONLY] Examine completed\r\n",
       "tag K4 status=Ok code=READ-ONLY text=[READ-ONLY] Examine completed"},
      {"+ go ahead\r\n", "+ text=go ahead"},
      // Data this reader does not use never fails a command, even when it cannot be read.
      {"* XWEIRD (unclosed\r\n", "* XWEIRD"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto parsed = parse_imap_response(c.wire);
    // Reading the parsed value needs a success, so a failure here ends the test; a mere mismatch
    // below lets the remaining rows run.
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(show(*parsed), c.want);
  }
}

TEST(ImapParser, DescribesWhatItCannotRead) {
  struct Case {
    std::string wire;
    std::string cause;
  };
  // The {10} row has six bytes left after its announcement, fewer than the ten promised.
  // 99999999999 does not fit the 32-bit message number, whose largest value is 4294967295.
  const Case cases[] = {
      {"* LIST (\\Noselect \"/\" \"x\"\r\n", "a parenthesised list is not closed"},
      {"* LIST () \"/\" \"open\r\n", "a quoted string is not closed before the end of its line"},
      {"* 1 FETCH (UID 5 BODY[] {10}\r\nabc)\r\n", "a literal is shorter than announced"},
      {"* 1 FETCH (UID 5 BODY[HEADER {1}\r\n", "a body section is not closed"},
      {"* 1 FETCH (UID)\r\n", "the FETCH item UID has no value"},
      {"* 99999999999 EXISTS\r\n", "a message number is out of range"},
      {"* SEARCH 1 \x01\r\n", "unexpected byte 0x01"},
      {"hello\r\n", "a response starts with neither a tag, \"*\" nor \"+\""},
      {"K1 MAYBE later\r\n", "a tagged response has no status"},
      {"* LIST " + std::string(100000, '(') + "\r\n", "the server nested lists deeper than 100 levels"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.wire);
    auto parsed = parse_imap_response(c.wire);
    ASSERT_FALSE(parsed);
    EXPECT_EQ(parsed.error(),
              "the server sent a response this reader cannot parse (" + c.cause + ")");
  }
}

// A FETCH nested past the limit is that message's alone: read as a FETCH of its number with no
// reply, never a failure of the response; other data nested so deep still fails.
TEST(ImapParser, LeavesOutOneFetchNestedTooDeep) {
  const std::string deep = std::string(100000, '(') + std::string(100000, ')');
  // The deep item stands once after the UID and once before it, so the outcome cannot depend on
  // what was read first. The third wire is just one level over, at 101.
  for (const std::string& wire : {"* 2 FETCH (UID 2 BODYSTRUCTURE " + deep + ")\r\n",
                                  "* 2 FETCH (BODYSTRUCTURE " + deep + " UID 2)\r\n",
                                  "* 2 FETCH (UID 2 X-ODD " + std::string(101, '(') + std::string(101, ')') + ")\r\n"}) {
    // The first two wires run to about 200,000 characters, so the trace keeps the start alone.
    SCOPED_TRACE(wire.substr(0, 40));
    auto parsed = parse_imap_response(wire);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->keyword, "FETCH");
    EXPECT_EQ(parsed->number, 2u);
    EXPECT_FALSE(parsed->fetch);
    EXPECT_EQ(parsed->unreadable, "the server nested lists deeper than 100 levels");
  }
  // Exactly 100 levels inside the item still pass, so the list that encloses the FETCH items does
  // not count towards the limit.
  auto within = parse_imap_response("* 2 FETCH (UID 2 X-ODD " + std::string(100, '(') + std::string(100, ')') + ")\r\n");
  ASSERT_TRUE(within) << within.error();
  ASSERT_TRUE(within->fetch);
  EXPECT_FALSE(within->unreadable);
  // The leniency covers depth alone: here the outer list is never closed, and the whole response
  // fails.
  EXPECT_FALSE(parse_imap_response("* 2 FETCH (UID 2 FLAGS (\\Seen)\r\n"));
}

TEST(ImapFraming, WaitsForWholeLiteralsAndBoundsWhatItHolds) {
  // This is 31 bytes: 23 up to the end of the announcement, 5 of literal, then ")" and CRLF. The
  // literal holds a CRLF of its own, which must not be taken for the end of the response.
  const std::string whole = "* 1 FETCH (BODY[] {5}\r\nab\r\nc)\r\n";
  struct Case {
    std::string buffer;
    std::size_t want;
  };
  // A want of 0 is a success that asks for more bytes, not an error. "* OK ready" and its CRLF
  // make 12, and the start of the next response is not counted.
  const Case cases[] = {
      {"", 0},
      {"* OK ready", 0},
      {"* OK ready\r", 0},
      {"* OK ready\r\nK1 OK", 12},
      {whole.substr(0, 25), 0},  // the literal has not fully arrived
      {whole.substr(0, whole.size() - 1), 0},
      {whole, whole.size()},
      {whole + "* 2 EXISTS\r\n", whole.size()},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.buffer);
    auto framed = frame_imap_response(c.buffer);
    ASSERT_TRUE(framed) << framed.error();
    EXPECT_EQ(*framed, c.want);
  }

  // 64 MiB is 67108864 bytes, so this is one too many. The announcement is enough for the refusal;
  // no byte of the literal has arrived.
  auto huge_literal = frame_imap_response("* 1 FETCH (BODY[] {67108865}\r\n");
  ASSERT_FALSE(huge_literal);
  EXPECT_EQ(huge_literal.error(),
            "the server announced a literal of 67108865 bytes, more than the 64 MiB this reader "
            "accepts");
  // A count too long for any number is past the bound too, not a line to parse.
  auto uncountable = frame_imap_response("* 1 FETCH (BODY[] {99999999999999999999}\r\n");
  ASSERT_FALSE(uncountable);
  EXPECT_EQ(uncountable.error(),
            "the server announced a literal of more bytes than can be counted, more than the 64 "
            "MiB this reader accepts");
  // The line has no end yet, but it is already 9 bytes past the limit, so the answer is an error
  // and not 0.
  auto long_line = frame_imap_response("* SEARCH " + std::string(kMaxImapLine, '1'));
  ASSERT_FALSE(long_line);
  EXPECT_EQ(long_line.error(), "the server sent a line longer than 16 MiB");
  // Two literals each within bounds still make a response too large to hold.
  const std::string announce = "* 1 FETCH (BODY[] {" + std::to_string(kMaxImapLiteral) + "}\r\n";
  // The buffer is filled first and its head overwritten by the same number of bytes, so the first
  // literal is complete.
  std::string two(announce.size() + kMaxImapLiteral, 'x');
  two.replace(0, announce.size(), announce);
  // The second literal is announced but not supplied: 64 MiB held plus 64 MiB promised already
  // exceeds 80 MiB.
  two += " BODY[TEXT] {" + std::to_string(kMaxImapLiteral) + "}\r\n";
  auto too_large = frame_imap_response(two);
  ASSERT_FALSE(too_large);
  EXPECT_EQ(too_large.error(), "the server sent a response longer than 80 MiB");
}

TEST(ImapQuoting, EscapesQuotesAndBackslashesAndRefusesLineBreaks) {
  struct Case {
    std::string_view value;
    std::string_view want;
  };
  const Case cases[] = {
      {"INBOX", "\"INBOX\""},
      {"", "\"\""},
      {"My \"Quoted\" \\ Folder", "\"My \\\"Quoted\\\" \\\\ Folder\""},
      {"Entwürfe", "\"Entwürfe\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto quoted = imap_quoted(c.value);
    ASSERT_TRUE(quoted) << quoted.error();
    EXPECT_EQ(*quoted, c.want);
  }
  // The last value needs its explicit length; without it the view would stop at the NUL and hold a
  // plain "a", which is accepted.
  for (std::string_view refused : {std::string_view("a\r\nb"), std::string_view("a\nb"),
                                   std::string_view("a\rb"), std::string_view("a\0b", 3)}) {
    auto quoted = imap_quoted(refused);
    ASSERT_FALSE(quoted);
    EXPECT_EQ(quoted.error(),
              "the text holds a line break or NUL character, which an IMAP quoted string cannot "
              "carry");
  }
}

TEST(ImapRefusal, CarriesTheServerTextOrItsStatus) {
  // The server's text is passed on whole, bracketed code included; the status word stands in when
  // that text is empty.
  EXPECT_EQ(refusal_cause({ImapStatus::kNo, "[ALERT] Mailbox is full", {}, {}}),
            "[ALERT] Mailbox is full");
  EXPECT_EQ(refusal_cause({ImapStatus::kBad, "", {}, {}}), "the server answered BAD");
}

TEST(ImapTrustAnchors, CompiledListHoldsEveryMozillaRootAndNothingElse) {
  // Clears any replacement file first, so that the compiled-in list is what gets read.
  set_imap_trust_file_for_tests(std::nullopt);
  auto pem = imap_trust_anchors_pem();
  ASSERT_TRUE(pem) << pem.error();
  EXPECT_EQ(*pem, mozilla_trust_anchors());

  std::size_t certificates = 0;
  // The BIO reads the PEM text in place without copying it, so pem must outlive it.
  BIO* bio = BIO_new_mem_buf(pem->data(), static_cast<int>(pem->size()));
  // The reader returns null at the end of the text but also at a block it cannot decode. A damaged
  // entry would thus cut the loop short and show up as a lower count below.
  while (X509* certificate = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    // Every anchor is a self-signed root.
    EXPECT_EQ(X509_check_issued(certificate, certificate), X509_V_OK);
    X509_free(certificate);
    ++certificates;
  }
  BIO_free(bio);
  // The expected number comes from the machine running the test, so its CA folder must exist and
  // match the one the list was built from.
  std::size_t files = 0;
  for (const auto& entry :
       std::filesystem::directory_iterator("/usr/share/ca-certificates/mozilla"))
    if (entry.path().extension() == ".crt") ++files;
  EXPECT_EQ(certificates, files);
  // Two empty sides would also be equal, so a minimum is required as well.
  EXPECT_GT(certificates, 100u);
}

TEST(ImapTrustAnchors, ATestFileReplacesTheListAndAMissingOneIsNamed) {
  set_imap_trust_file_for_tests("/nonexistent/anchors.pem");
  auto missing = imap_trust_anchors_pem();
  // The override is cleared before the assertions, because a failing ASSERT leaves the test at
  // once and the bad path would stay set for later tests.
  set_imap_trust_file_for_tests(std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error(), "cannot read the trust anchor file \"/nonexistent/anchors.pem\"");
}

}  // namespace
}  // namespace kelm::ingest

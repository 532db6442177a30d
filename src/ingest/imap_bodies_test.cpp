/*
 * Feeds literal ids, raw messages and folder states to the pure IMAP helpers and compares what
 * comes back, so no server or network is involved. Most tests run a table of cases in one loop and
 * name the failing case through SCOPED_TRACE. The message tests hand over complete header and body
 * bytes and check addresses, text, HTML and the attachment mark. The sweep tests share one
 * SweepState between calls: planning starts or resets a folder's entry and returns windows, and
 * marking those windows read, newest first, moves the entry down until its cycle is complete.
 */
#include "ingest/imap_bodies.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kelm::ingest {
namespace {

// The UID and the UIDVALIDITY are the last two colon-separated fields, and whatever stands between
// them and the account is the folder. In "imap:acct:Projects:2024:Q1:7:42" the UID is 42, the
// UIDVALIDITY is 7 and "Projects:2024:Q1" remains. Splitting from the left would take "Projects"
// for the folder and 2024 for the generation.
TEST(ParseImapId, SplitsTheLastTwoFieldsFromTheRight) {
  struct Case {
    std::string_view id;
    std::string_view folder;
    std::uint32_t uidvalidity;
    std::uint32_t uid;
  };
  // An empty folder name is accepted as long as its colon is there, as in "imap:acct::7:42". The
  // last case puts both numbers at 4294967295, the largest value 32 bits hold.
  const Case cases[] = {
      {"imap:acct:INBOX:7:42", "INBOX", 7, 42},
      {"imap:acct:Projects:2024:Q1:7:42", "Projects:2024:Q1", 7, 42},
      {"imap:acct::7:42", "", 7, 42},
      {"imap:acct:[Gmail]/All Mail:4294967295:4294967295", "[Gmail]/All Mail", 4294967295u,
       4294967295u},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto id = parse_imap_id("acct", c.id);
    // This has to be an ASSERT: the checks below read through the result, which holds no id after
    // a failure. It also ends the whole test, so later cases do not run.
    ASSERT_TRUE(id) << id.error();
    EXPECT_EQ(id->folder, c.folder);
    EXPECT_EQ(id->uidvalidity, c.uidvalidity);
    EXPECT_EQ(id->uid, c.uid);
  }
}

TEST(ParseImapId, RefusesWithTheSentenceNamingTheMissingPart) {
  struct Case {
    std::string_view id;
    std::string_view error;
  };
  // The order of the checks decides which sentence is given: account first, then UID, UIDVALIDITY
  // and folder. "imap:acct:42" yields UID 42 and has nothing left for the UIDVALIDITY, while
  // "imap:acct:7:42" yields both numbers and lacks only the folder. The account must match as a
  // whole field, so "acctx" is refused for "acct". 4294967296 is one more than 32 bits hold and
  // must be refused, not wrapped round to 0.
  const Case cases[] = {
      {"imap:other:INBOX:7:42", "'imap:other:INBOX:7:42' is not an IMAP id for this account"},
      {"imap:acctx:INBOX:7:42", "'imap:acctx:INBOX:7:42' is not an IMAP id for this account"},
      {"graph:acct:abc", "'graph:acct:abc' is not an IMAP id for this account"},
      {"imap:acct", "'imap:acct' is not an IMAP id for this account"},
      {"imap:acct:INBOX:7:", "'imap:acct:INBOX:7:' has no UID"},
      {"imap:acct:INBOX:7:4294967296", "'imap:acct:INBOX:7:4294967296' has no UID"},
      {"imap:acct:INBOX:7:-1", "'imap:acct:INBOX:7:-1' has no UID"},
      {"imap:acct:INBOX:7:4x", "'imap:acct:INBOX:7:4x' has no UID"},
      {"imap:acct:", "'imap:acct:' has no UID"},
      {"imap:acct:42", "'imap:acct:42' has no UIDVALIDITY"},
      {"imap:acct:INBOX:x:42", "'imap:acct:INBOX:x:42' has no UIDVALIDITY"},
      {"imap:acct::42", "'imap:acct::42' has no UIDVALIDITY"},
      {"imap:acct:7:42", "'imap:acct:7:42' has no folder"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    const auto id = parse_imap_id("acct", c.id);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error(), c.error);
  }
}

// Grouping is stable and never sorts by UID: the queue 9, 3, 5 of one folder comes back as 9, 3,
// 5. Only the first appearance of a folder fixes its place among the groups.
TEST(GroupByFolder, TakesEachFolderOnceInTheOrderOfItsNewestKeepingTheQueueOrderWithin) {
  struct Case {
    std::string_view name;
    std::vector<std::string> queue;
    std::vector<std::string> grouped;
  };
  // In the interleaved case Sent appears first, so 40 and 39 lead, then INBOX with 9, 8 and 7,
  // then Archive. In the last case "graph:acct:abc" moves from second to third place, because
  // INBOX message 8 is drawn up into the group before it. Its place relative to the groups is what
  // stays the same.
  const Case cases[] = {
      {"empty", {}, {}},
      {"one folder",
       {"imap:acct:INBOX:7:9", "imap:acct:INBOX:7:3", "imap:acct:INBOX:7:5"},
       {"imap:acct:INBOX:7:9", "imap:acct:INBOX:7:3", "imap:acct:INBOX:7:5"}},
      {"interleaved",
       {"imap:acct:Sent:2:40", "imap:acct:INBOX:7:9", "imap:acct:Sent:2:39", "imap:acct:INBOX:7:8",
        "imap:acct:Archive:3:1", "imap:acct:INBOX:7:7"},
       {"imap:acct:Sent:2:40", "imap:acct:Sent:2:39", "imap:acct:INBOX:7:9", "imap:acct:INBOX:7:8",
        "imap:acct:INBOX:7:7", "imap:acct:Archive:3:1"}},
      // One folder under an old generation and the current one: one EXAMINE serves both, and the
      // old generation's ids are answered as gone without another.
      {"two generations of a folder",
       {"imap:acct:INBOX:8:2", "imap:acct:Sent:2:5", "imap:acct:INBOX:7:2"},
       {"imap:acct:INBOX:8:2", "imap:acct:INBOX:7:2", "imap:acct:Sent:2:5"}},
      // Colons in a folder's name belong to the folder, not to its generation.
      {"folders with colons",
       {"imap:acct:A:B:1:1", "imap:acct:A:1:2", "imap:acct:A:B:1:3"},
       {"imap:acct:A:B:1:1", "imap:acct:A:B:1:3", "imap:acct:A:1:2"}},
      // An id that is no IMAP id of this account keeps its place, so its fetch fails where it did.
      {"ids of no folder",
       {"imap:acct:INBOX:7:9", "graph:acct:abc", "imap:acct:Sent:2:4", "imap:acct:INBOX:7:8",
        "imap:other:INBOX:7:1"},
       {"imap:acct:INBOX:7:9", "imap:acct:INBOX:7:8", "graph:acct:abc", "imap:acct:Sent:2:4",
        "imap:other:INBOX:7:1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(group_by_folder("acct", c.queue), c.grouped);
  }
}

TEST(ParseMessageBody, PlainTextOnlyGetsAnHtmlRendering) {
  const auto body = parse_message_body(
      "From: a@x.com\r\nTo: Bob <bob@y.com>, carol@z.com\r\nSubject: hi\r\n\r\n"
      "Line one & <two>\r\nLine three\r\n",
      "imap:a:INBOX:1:1");
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->to, (std::vector<std::string>{"bob@y.com", "carol@z.com"}));
  EXPECT_TRUE(body->cc.empty());
  EXPECT_EQ(body->text, "Line one & <two>\r\nLine three\r\n");
  ASSERT_TRUE(body->html);
  // The sender's own characters must be escaped in the rendering, or "<two>" would turn into a tag
  // and vanish from view. Only fragments are compared here, which leaves the markup around the
  // lines free to change.
  EXPECT_NE(body->html->find("Line one &amp; &lt;two&gt;<br>"), std::string::npos) << *body->html;
  EXPECT_NE(body->html->find("Line three"), std::string::npos) << *body->html;
}

// The HTML is handed on as sent, with its entity and final line end, and only the derived text is
// converted. There the tags go, "&eacute;" is decoded, the two paragraphs are parted by an empty
// line and the trailing line end is dropped.
TEST(ParseMessageBody, HtmlOnlyGetsItsTextFromTheHtml) {
  const auto body = parse_message_body(
      "From: a@x.com\r\nCc: d@w.com\r\nContent-Type: text/html; charset=utf-8\r\n\r\n"
      "<div><p>Hello</p><p>Caf&eacute; at <b>noon</b></p></div>\r\n",
      "imap:a:INBOX:1:2");
  ASSERT_TRUE(body) << body.error();
  EXPECT_TRUE(body->to.empty());
  EXPECT_EQ(body->cc, (std::vector<std::string>{"d@w.com"}));
  EXPECT_EQ(body->html, "<div><p>Hello</p><p>Caf&eacute; at <b>noon</b></p></div>\r\n");
  EXPECT_EQ(body->text, "Hello\n\nCafé at noon");
}

// The declared content type decides how a part is read, not the look of its first bytes. HTML that
// holds only inline tags, or starts with "</body></html>", must still lose its tags in the text,
// and words after such end tags must not be lost.
TEST(ParseMessageBody, AnHtmlPartIsReadAsHtmlWhicheverTagsItHolds) {
  struct Case {
    std::string_view name;
    std::string raw;
    std::string text;
  };
  const std::string html_header = "From: a@x.com\r\nContent-Type: text/html; charset=utf-8\r\n\r\n";
  const Case cases[] = {
      {"inline tags only", html_header + "<b>Call me</b> about <i>the offer</i>",
       "Call me about the offer"},
      {"begins with the end of a document",
       html_header + "</body></html>\r\n<p>Hello <b>there</b></p>\r\n", "Hello there"},
      {"end tags around plain words", html_header + "</body></html>Sign by Friday",
       "Sign by Friday"},
      {"font and underline", html_header + "<font color=red>Urgent</font>: <u>sign</u> today",
       "Urgent: sign today"},
      {"entities", html_header + "<b>Fish &amp; chips</b>", "Fish & chips"},
      {"the only part of a related multipart",
       "From: a@x.com\r\nMIME-Version: 1.0\r\nContent-Type: multipart/related; boundary=b\r\n\r\n"
       "--b\r\nContent-Type: text/html\r\n\r\n<em>Quarterly</em> numbers<img src=cid:x>\r\n"
       "--b\r\nContent-Type: image/png\r\nContent-ID: <x>\r\n\r\nPNG\r\n--b--\r\n",
       "Quarterly numbers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = parse_message_body(c.raw, "imap:a:INBOX:1:2");
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->text, c.text);
    EXPECT_TRUE(body->html);
  }

  // A plain-text part that shows markup is the words its sender wrote, tags and all.
  const auto plain = parse_message_body(
      "From: a@x.com\r\nContent-Type: text/plain\r\n\r\nUse <div> or <span>, not <br>.",
      "imap:a:INBOX:1:3");
  ASSERT_TRUE(plain) << plain.error();
  EXPECT_EQ(plain->text, "Use <div> or <span>, not <br>.");
}

// A link has to cover the whole address and none of the sentence around it. The comma after
// "/admin" stays outside, and so does the last ")." of the second address, while the brackets in
// "a_(b)" and around the IPv6 host belong to it. The "&" is escaped in the target and in the shown
// text alike, and the line end becomes "<br>" with a newline.
TEST(ParseMessageBody, LinksInPlainTextOpenTheWholeAddressShown) {
  const auto body = parse_message_body(
      "From: a@x.com\r\n\r\nLog in at http://10.0.0.1/admin, then see "
      "(https://[2001:db8::1]:8443/a_(b)?q=1&r=2).\r\n",
      "imap:a:INBOX:1:4");
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->html,
            "Log in at <a href=\"http://10.0.0.1/admin\">http://10.0.0.1/admin</a>, then see "
            "(<a href=\"https://[2001:db8::1]:8443/a_(b)?q=1&amp;r=2\">"
            "https://[2001:db8::1]:8443/a_(b)?q=1&amp;r=2</a>).<br>\n");
}

// With both alternatives present neither is derived from the other. The plain part's bytes FC and
// DF are decoded from ISO-8859-1, so both results are UTF-8. The last part is also text/plain, but
// its attachment disposition keeps "attached notes" out of the text. No line end remains because
// the one before a boundary belongs to the boundary.
TEST(ParseMessageBody, AlternativeGivesBothPartsAndSkipsAttachments) {
  // The HTML literal is split before its "e" because a hex escape in C++ takes every hex digit
  // that follows. Joined up, \x9f and "e" would be read as the single escape \x9fe.
  const auto body = parse_message_body(
      "From: a@x.com\r\nTo: b@y.com\r\nMIME-Version: 1.0\r\n"
      "Content-Type: multipart/mixed; boundary=outer\r\n\r\n"
      "--outer\r\nContent-Type: multipart/alternative; boundary=inner\r\n\r\n"
      "--inner\r\nContent-Type: text/plain; charset=iso-8859-1\r\n"
      "Content-Transfer-Encoding: quoted-printable\r\n\r\nGr=FC=DFe\r\n"
      "--inner\r\nContent-Type: text/html; charset=utf-8\r\n\r\n<p>Gr\xc3\xbc\xc3\x9f"
      "e</p>\r\n"
      "--inner--\r\n"
      "--outer\r\nContent-Type: text/plain\r\nContent-Disposition: attachment; "
      "filename=a.txt\r\n\r\n"
      "attached notes\r\n--outer--\r\n",
      "imap:a:INBOX:1:3");
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->to, (std::vector<std::string>{"b@y.com"}));
  EXPECT_EQ(body->text, "Grüße");
  EXPECT_EQ(body->html, "<p>Grüße</p>");
}

// The mark follows from a Content-Disposition of "attachment", compared without regard to case,
// wherever the part sits. A file name alone is not enough: the inline logo has one and leaves the
// message unmarked.
TEST(ParseMessageBody, MarksAMessageWithAnAttachmentPartAtAnyDepth) {
  const std::string head = "From: a@x.com\r\nTo: b@y.com\r\nMIME-Version: 1.0\r\n";
  // This starts with its own Content-Type header so that it can either complete the message header
  // after `head` or stand as one part behind a boundary line.
  const std::string text = "Content-Type: text/plain\r\n\r\nSee attached.\r\n";
  struct Case {
    std::string_view name;
    std::string raw;
    bool marked;
  };
  // The nested case holds its attachment in a multipart/related inside a multipart/mixed, so
  // looking at the top level's direct children would miss it. The zip case has no multipart and no
  // text, yet parsing must succeed and set the mark.
  const Case cases[] = {
      {"plain text", head + text, false},
      {"mixed with an attachment",
       head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + text +
           "--b\r\nContent-Type: application/pdf\r\nContent-Disposition: attachment; "
           "filename=\"q3.pdf\"\r\nContent-Transfer-Encoding: base64\r\n\r\nJVBERi0=\r\n--b--\r\n",
       true},
      {"disposition in capitals, nested in an alternative",
       head + "Content-Type: multipart/mixed; boundary=o\r\n\r\n--o\r\n"
              "Content-Type: multipart/related; boundary=i\r\n\r\n--i\r\n" + text +
           "--i\r\nContent-Type: text/csv\r\nContent-Disposition: ATTACHMENT\r\n\r\na,b\r\n"
           "--i--\r\n--o--\r\n",
       true},
      {"a forwarded message attached",
       head + "Content-Type: multipart/mixed; boundary=b\r\n\r\n--b\r\n" + text +
           "--b\r\nContent-Type: message/rfc822\r\nContent-Disposition: attachment\r\n\r\n"
           "From: c@z.com\r\nSubject: old\r\n\r\nold text\r\n--b--\r\n",
       true},
      {"an inline image only",
       head + "Content-Type: multipart/related; boundary=b\r\n\r\n--b\r\n"
              "Content-Type: text/html\r\n\r\n<img src=cid:logo>\r\n--b\r\n"
              "Content-Type: image/png\r\nContent-Disposition: inline; filename=logo.png\r\n"
              "Content-ID: <logo>\r\n\r\nPNG\r\n--b--\r\n",
       false},
      {"the whole message one attached file",
       head + "Content-Type: application/zip\r\nContent-Disposition: attachment; "
              "filename=a.zip\r\n\r\nPK\r\n",
       true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = parse_message_body(c.raw, "imap:a:INBOX:1:9");
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->has_attachments, c.marked);
  }
}

TEST(ParseMessageBody, GroupsAreFlattenedAndNameOnlyEntriesDropped) {
  const auto body = parse_message_body(
      "To: Team: a@x.com, \"Bea\" <b@y.com>;, c@z.com, Undisclosed recipients:;\r\n"
      "Cc: John Smith, \"Only Name\" <>, =?utf-8?q?D=C3=BC?= <d@w.com>\r\n\r\nhi\r\n",
      "imap:a:INBOX:1:4");
  ASSERT_TRUE(body) << body.error();
  EXPECT_EQ(body->to, (std::vector<std::string>{"a@x.com", "b@y.com", "c@z.com"}));
  EXPECT_EQ(body->cc, (std::vector<std::string>{"d@w.com"}));
}

TEST(ParseMessageBody, ReadsWhatItCanOfBrokenMimeAndUnknownCharsets) {
  struct Case {
    std::string_view name;
    std::string raw;
    // Without a value the message has no readable text, and the loop then expects no HTML either.
    std::optional<std::string> text;
  };
  // With an unknown charset, byte E9 becomes the replacement character U+FFFD (EF BF BD) and the
  // ASCII around it survives. When the declared boundary never occurs, the preface serves as the
  // text, with its line end as a bare newline. "aGVsbG8=" decodes to "hello" without a line end,
  // since the CRLF after it is not part of the encoded data. An image alone is a success with no
  // text.
  const Case cases[] = {
      {"unknown charset", "Content-Type: text/plain; charset=x-no-such-set\r\n\r\nh\xe9llo\r\n",
       "h\xef\xbf\xbdllo\r\n"},
      {"unterminated multipart",
       "Content-Type: multipart/mixed; boundary=zz\r\n\r\n--zz\r\nContent-Type: text/plain\r\n\r\n"
       "still here\r\n",
       "still here\r\n"},
      {"boundary never used",
       "Content-Type: multipart/mixed; boundary=zz\r\n\r\nonly a preface\r\n", "only a preface\n"},
      {"bad base64",
       "Content-Type: text/plain; charset=utf-8\r\nContent-Transfer-Encoding: base64\r\n\r\n"
       "aGVsbG8=\r\n",
       "hello"},
      {"no text part at all", "Content-Type: image/png\r\n\r\nPNG\r\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto body = parse_message_body(c.raw, "imap:a:INBOX:1:5");
    ASSERT_TRUE(body) << body.error();
    EXPECT_EQ(body->text, c.text);
    EXPECT_EQ(body->html.has_value(), c.text.has_value());
  }
}

// Broken content is tolerated, but input without a header is refused: zero bytes, and a first line
// that has no colon and so cannot be a header field. The error quotes the id passed in, which is
// the caller's only pointer to the message.
TEST(ParseMessageBody, RefusesBytesThatAreNoMessage) {
  for (const std::string& raw : {std::string(), std::string("no header line here\r\n\r\nbody")}) {
    SCOPED_TRACE(raw);
    const auto body = parse_message_body(raw, "imap:a:INBOX:1:6");
    ASSERT_FALSE(body);
    EXPECT_EQ(body.error(), "could not parse the message body for 'imap:a:INBOX:1:6'");
  }
}

// The pair's key is const because that is the element type of a map, which lets the list go to the
// constructor unchanged.
ImapCursor cursor_of(std::initializer_list<std::pair<const std::string, FolderCursor>> folders) {
  return ImapCursor(folders);
}

FolderCursor at(std::uint32_t uidvalidity, std::uint32_t last_uid) {
  return FolderCursor{.uidvalidity = uidvalidity, .last_uid = last_uid, .backfill_ceiling = {}};
}

// The budget of 20000 is shared by the folders. INBOX takes 5000, 5000 and 2000, which leaves 8000
// for Sent: one full window and one cut to 3000, ending at 12001. `below` is an exclusive bound,
// so a new folder with last UID 12000 starts at 12001.
TEST(PlanSweepWindows, WalksANewFolderDownInWindowsAndLeavesBudgetForTheNext) {
  SweepState state;
  const auto windows =
      plan_sweep_windows(cursor_of({{"INBOX", at(7, 12000)}, {"Sent", at(3, 20000)}}), state, "");
  const std::vector<SweepWindow> want = {
      {"INBOX", 7, 7001, 12000}, {"INBOX", 7, 2001, 7000},  {"INBOX", 7, 1, 2000},
      {"Sent", 3, 15001, 20000}, {"Sent", 3, 12001, 15000},
  };
  EXPECT_EQ(windows, want);
  // Planning alone moves nothing.
  EXPECT_EQ(state.at("INBOX").below, 12001u);
  EXPECT_EQ(state.at("INBOX").top, 12000u);

  // Each mark lowers `below` to the window's low end. The third INBOX window brings it to 1, the
  // lowest UID IMAP allows, and that completes the cycle and sets swept_at. Sent still has 1 to
  // 12000 to read, so it gets no completion.
  for (const auto& window : windows) mark_window_read(state, window, "2026-03-02T09:00:00.000Z");
  EXPECT_EQ(state.at("INBOX").below, 1u);
  EXPECT_EQ(state.at("INBOX").swept_at, "2026-03-02T09:00:00.000Z");
  EXPECT_EQ(state.at("Sent").below, 12001u);
  EXPECT_EQ(state.at("Sent").swept_at, std::nullopt);
}

TEST(PlanSweepWindows, LargeFolderContinuesWhereTheLastOperationStopped) {
  SweepState state;
  const ImapCursor cursor = cursor_of({{"INBOX", at(7, 30000)}});
  const auto first = plan_sweep_windows(cursor, state, "");
  const std::vector<SweepWindow> want_first = {{"INBOX", 7, 25001, 30000},
                                               {"INBOX", 7, 20001, 25000},
                                               {"INBOX", 7, 15001, 20000},
                                               {"INBOX", 7, 10001, 15000}};
  EXPECT_EQ(first, want_first);
  // Marking must come before the next plan, since only this moves `below`. The second plan then
  // starts at 10000, one less than `below`, and returns the 10000 UIDs that are left, short of the
  // budget.
  for (const auto& window : first) mark_window_read(state, window, "2026-03-02T09:00:00.000Z");
  EXPECT_EQ(state.at("INBOX").below, 10001u);

  const auto second = plan_sweep_windows(cursor, state, "");
  const std::vector<SweepWindow> want_second = {{"INBOX", 7, 5001, 10000}, {"INBOX", 7, 1, 5000}};
  EXPECT_EQ(second, want_second);
}

// An empty folder starts with `below` at 1, the same value a finished cycle ends on, so only
// swept_at tells the two apart. If it counted as complete, a walk with the empty cutoff would pass
// over it even after mail had arrived.
TEST(PlanSweepWindows, EmptyFolderNeverCompletes) {
  SweepState state;
  for (int pass = 0; pass < 2; ++pass) {
    EXPECT_TRUE(plan_sweep_windows(cursor_of({{"INBOX", at(7, 0)}}), state, "").empty());
    EXPECT_EQ(state.at("INBOX").below, 1u);
    EXPECT_EQ(state.at("INBOX").swept_at, std::nullopt);
  }
}

TEST(PlanSweepWindows, FlagSweepWaitsADayAfterACompletedCycle) {
  SweepState state = {
      {"INBOX",
       FolderSweep{
           .uidvalidity = 7, .top = 100, .below = 1, .swept_at = "2026-03-02T09:00:00.000Z"}}};
  // The last UID is now 150 while the finished cycle began at 100. New mail alone does not start
  // another cycle; the cutoff decides.
  const ImapCursor cursor = cursor_of({{"INBOX", at(7, 150)}});
  // One hour later: the cutoff (start less a day) lies before the completion.
  EXPECT_TRUE(plan_sweep_windows(cursor, state, "2026-03-01T10:00:00.000Z").empty());
  EXPECT_EQ(state.at("INBOX").below, 1u);
  // 25 hours later: a new cycle from the current last UID, swept_at kept until it completes.
  const auto windows = plan_sweep_windows(cursor, state, "2026-03-02T10:00:00.000Z");
  const std::vector<SweepWindow> want = {{"INBOX", 7, 1, 150}};
  EXPECT_EQ(windows, want);
  // The new cycle takes its top from the cursor and not from the old entry, so UIDs 101 to 150 are
  // covered too, and `below` starts one above it.
  EXPECT_EQ(state.at("INBOX").top, 150u);
  EXPECT_EQ(state.at("INBOX").below, 151u);
  EXPECT_EQ(state.at("INBOX").swept_at, "2026-03-02T09:00:00.000Z");
  mark_window_read(state, windows[0], "2026-03-03T10:00:00.000Z");
  EXPECT_EQ(state.at("INBOX").swept_at, "2026-03-03T10:00:00.000Z");
}

// The clock was set back two hours after a cycle completed: the completion lies ahead of the
// clock, is forgotten, and the folder's next cycle starts rather than waiting a day and two hours.
TEST(PlanSweepWindows, ACompletionAheadOfTheClockDoesNotHoldTheSweepBack) {
  const std::string now = "2026-03-02T09:00:00.000Z";
  SweepState state = {
      {"INBOX",
       FolderSweep{.uidvalidity = 7, .top = 100, .below = 1, .swept_at = "2026-03-02T11:00:00.000Z"}},
      {"Sent",
       FolderSweep{.uidvalidity = 3, .top = 20, .below = 1, .swept_at = "2026-03-02T08:00:00.000Z"}}};
  // This has to run before the planning, which would otherwise find the completion at 11:00 later
  // than its cutoff and skip INBOX.
  forget_sweeps_ahead(state, now);
  EXPECT_EQ(state.at("INBOX").swept_at, std::nullopt);
  // A completion an hour ago still counts.
  EXPECT_EQ(state.at("Sent").swept_at, "2026-03-02T08:00:00.000Z");
  // INBOX still has `below` at 1 but no completion, and that is enough to start a new cycle at
  // 150. Sent was swept after the cutoff and gives no window.
  const auto windows = plan_sweep_windows(cursor_of({{"INBOX", at(7, 150)}, {"Sent", at(3, 20)}}),
                                          state, "2026-03-01T09:00:00.000Z");
  const std::vector<SweepWindow> want = {{"INBOX", 7, 1, 150}};
  EXPECT_EQ(windows, want);
}

// The empty cutoff turns the sweep into a single walk. After completion, raising the last UID from
// 300 to 900 yields no window and leaves `top` at 300, so UIDs 301 to 900 are not part of this
// walk.
TEST(PlanSweepWindows, ListWalkNeverReturnsToACompletedFolder) {
  SweepState state;
  ImapCursor cursor = cursor_of({{"INBOX", at(7, 300)}});
  const auto windows = plan_sweep_windows(cursor, state, "");
  // The next line takes the first window, so an empty plan has to stop the test here.
  ASSERT_EQ(windows.size(), 1u);
  mark_window_read(state, windows[0], "2026-03-02T09:00:00.000Z");
  cursor["INBOX"].last_uid = 900;
  EXPECT_TRUE(plan_sweep_windows(cursor, state, "").empty());
  EXPECT_EQ(state.at("INBOX").top, 300u);
}

// Under a new UIDVALIDITY the old UIDs no longer name the same messages, so progress and
// completion are both dropped. The reset must come before the check for a completed folder, or the
// empty cutoff would keep generation 8 from being read at all.
TEST(PlanSweepWindows, UidvalidityChangeResetsTheEntry) {
  SweepState state = {
      {"INBOX",
       FolderSweep{
           .uidvalidity = 7, .top = 100, .below = 1, .swept_at = "2026-03-02T09:00:00.000Z"}},
      {"Gone", FolderSweep{.uidvalidity = 1, .top = 5, .below = 3, .swept_at = {}}}};
  const auto windows = plan_sweep_windows(cursor_of({{"INBOX", at(8, 40)}}), state, "");
  const std::vector<SweepWindow> want = {{"INBOX", 8, 1, 40}};
  EXPECT_EQ(windows, want);
  EXPECT_EQ(state.at("INBOX").uidvalidity, 8u);
  EXPECT_EQ(state.at("INBOX").top, 40u);
  EXPECT_EQ(state.at("INBOX").below, 41u);
  EXPECT_EQ(state.at("INBOX").swept_at, std::nullopt);
  // A folder that left the cursor keeps its entry.
  EXPECT_EQ(state.at("Gone").below, 3u);
}

// One above the largest last UID would wrap to 0 and make the folder look finished. `below`
// therefore stops at 4294967295, the window ends one under it at 4294967294, and the budget of 10
// puts its low end at 4294967285.
TEST(PlanSweepWindows, LargestUidSaturates) {
  SweepState state;
  const auto windows =
      plan_sweep_windows(cursor_of({{"INBOX", at(1, 4294967295u)}}), state, "", 10);
  const std::vector<SweepWindow> want = {{"INBOX", 1, 4294967285u, 4294967294u}};
  EXPECT_EQ(windows, want);
  EXPECT_EQ(state.at("INBOX").below, 4294967295u);
}

// Each call must be ignored for a reason of its own. The first has the wrong generation, and since
// its low end is 1, accepting it would show "t" as a completion. The second lies above `below` and
// would move progress back up from 50 to 60. The third names a folder without an entry, and none
// may be created.
TEST(MarkWindowRead, ChangesNothingForAnotherGenerationOrAnOldWindow) {
  SweepState state = {
      {"INBOX", FolderSweep{.uidvalidity = 7, .top = 100, .below = 50, .swept_at = {}}}};
  mark_window_read(state, {"INBOX", 8, 1, 49}, "t");
  mark_window_read(state, {"INBOX", 7, 60, 100}, "t");
  mark_window_read(state, {"Other", 7, 1, 10}, "t");
  EXPECT_EQ(state.at("INBOX").below, 50u);
  EXPECT_EQ(state.at("INBOX").swept_at, std::nullopt);
  EXPECT_EQ(state.count("Other"), 0u);
}

// Builds by hand the value a FETCH reply's FLAGS would have, a list with one atom for each name,
// so the flag test needs no response parser.
ImapValue flag_list(std::vector<std::string> names) {
  ImapValue flags{.kind = ImapValue::Kind::kList, .text = {}, .number = 0, .items = {}};
  for (auto& name : names)
    flags.items.push_back(ImapValue{
        .kind = ImapValue::Kind::kAtom, .text = std::move(name), .number = 0, .items = {}});
  return flags;
}

// Names are compared without regard to case or to leading backslashes: none, one and two are all
// accepted. The rest must match in full, so "\Seenish" does not count as seen. A default-built
// value has no items and gives false for both.
TEST(SeenAndFlagged, ReadsOnlyTheTwoFlags) {
  struct Case {
    ImapValue flags;
    std::pair<bool, bool> want;
  };
  const Case cases[] = {
      {flag_list({"\\Seen", "\\Flagged"}), {true, true}},
      {flag_list({"\\\\SEEN"}), {true, false}},
      {flag_list({"flagged", "\\Answered", "\\Deleted"}), {false, true}},
      {flag_list({"\\Seenish"}), {false, false}},
      {ImapValue{}, {false, false}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(seen_and_flagged(c.flags), c.want);
  }
}

}  // namespace
}  // namespace kelm::ingest

// Outside text the page must carry without freezing, in Chromium against kelm --serve in local-only
// mode: a conversation holding a 690 KB mail of image tags that never close, a list row whose
// sender's name is 60,000 letters, and a mail whose subject is 100,000 (as a store written before
// subjects were cut holds it). The page's main thread stays free while each is shown: no task of
// the page (its frames included) runs a second or more, as a long-task observer in the page sees.
// A search of a million characters is refused at once with the back end's sentence while another
// command is answered. With images allowed, a mail's document sends no Referer at all and
// prefetches nothing, whatever its own tags and its images' own referrer policies say, and no
// address its markup can see holds the launch's token.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { createServer } from "node:http";
import { homeWithStore, launchBrowser, openBridge, openPage, seenProblems, shot, sizes, startServe } from "./lib.mjs";

const kAccount = "acc-outside";
const kOwner = "ada@acme.example";
const q = (text) => `'${String(text).replaceAll("'", "''")}'`;
const kAt = new Date(Date.now() - 60_000).toISOString();
const kEarlier = new Date(Date.now() - 120_000).toISOString();
const kLongName = "n".repeat(60_000);
const kLongSubject = "s".repeat(100_000);
// 690 KB of image tags that never close: a pattern started at every "<img" reads to the end.
const kHeavyHtml = `<p id="words">Quarterly figures below.</p>${"<img src=x ".repeat(Math.ceil(690_000 / 11))}`;

// The sender's server: every request it gets, with its Referer and its purpose.
function beaconServer() {
  const seen = [];
  const server = createServer((request, response) => {
    seen.push({ path: request.url, referer: request.headers.referer ?? null, purpose: request.headers["sec-purpose"] ?? null,
      whole: JSON.stringify([request.url, request.headers]) });
    response.writeHead(200, { "content-type": "image/gif", "cache-control": "no-store" });
    response.end(Buffer.from("R0lGODlhAQABAAAAACw=", "base64"));
  });
  return new Promise((resolve) =>
    server.listen(0, "127.0.0.1", () => resolve({ seen, origin: `http://127.0.0.1:${server.address().port}`, close: () => server.close() })),
  );
}

// Images asked for by markup and by its style sheet, and the tags that could undo the document's
// referrer policy or fetch ahead of it.
const beaconHtml = (evil) => `<meta name="referrer" content="unsafe-url"><link rel="prefetch" href="${evil}/prefetch">
<link rel="preconnect" href="${evil}/preconnect"><link rel="prefetch" as="image" href="${evil}/prefetch.png">
<style>.a{background:url(${evil}/background.png)} .b{cursor:url(${evil}/cursor.png),auto}
.c{background-image:image-set("${evil}/set.png" 1x)} .d{background:u\\72l(${evil}/escaped.png)}</style>
<p id="words">Our spring catalogue.</p><div class="a">a</div><div class="b" id="pointer">b</div><div class="c">c</div>
<div class="d">d</div><div style="height:8px;background:url(&quot;${evil}/attribute.png&quot;)">e</div>
<img src="${evil}/pixel.gif" alt="">`;

// Images whose own referrer policy asks for the whole address of the page they are shown in.
const policyHtml = (evil) => `<p id="words">Your invoice is ready.</p>
<img referrerpolicy="unsafe-url" src="${evil}/unsafe.gif" alt="">
<IMG REFERRERPOLICY=origin src=${evil}/origin.gif alt="">
<img src="${evil}/quoted.gif"referrerpolicy='unsafe-url' alt="">
<img/referrerpolicy=no-referrer-when-downgrade src="${evil}/slash.gif" alt="">`;

const store = (evil) => `
  INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', '${kAccount}', ${q(kAt)});
  INSERT INTO chains (id, account, key, title, message_count, first_message_at, last_message_at) VALUES
    (${q(`${kAccount}|heavy`)}, '${kAccount}', 'topic:heavy', 'Quarterly figures', 1, ${q(kAt)}, ${q(kAt)}),
    (${q(`${kAccount}|named`)}, '${kAccount}', 'topic:named', 'From a long name', 1, ${q(kEarlier)}, ${q(kEarlier)}),
    (${q(`${kAccount}|beacon`)}, '${kAccount}', 'topic:beacon', 'Spring catalogue', 1, ${q(kEarlier)}, ${q(kEarlier)}),
    (${q(`${kAccount}|policy`)}, '${kAccount}', 'topic:policy', 'Your invoice', 1, ${q(kEarlier)}, ${q(kEarlier)});
  INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails, received_at,
                        first_seen_at, direction, noise_class, body, snippet, body_html) VALUES
    ('heavy', '${kAccount}', 'th-heavy', ${q(`${kAccount}|heavy`)}, 'Quarterly figures', 'mallory@sender.example',
     'Mallory', '${kOwner}', ${q(kAt)}, ${q(kAt)}, 'in', 'human', 'Quarterly figures below.', 'Quarterly figures below.',
     ${q(kHeavyHtml)}),
    ('named', '${kAccount}', 'th-named', ${q(`${kAccount}|named`)}, 'From a long name', 'long@sender.example',
     ${q(kLongName)}, '${kOwner}', ${q(kEarlier)}, ${q(kEarlier)}, 'in', 'human', 'Hello.', 'Hello.', NULL),
    ('beacon', '${kAccount}', 'th-beacon', ${q(`${kAccount}|beacon`)}, 'Spring catalogue', 'shop@sender.example',
     'Shop', '${kOwner}', ${q(kEarlier)}, ${q(kEarlier)}, 'in', 'human', 'Our spring catalogue.', 'Our spring catalogue.',
     ${q(beaconHtml(evil))}),
    ('policy', '${kAccount}', 'th-policy', ${q(`${kAccount}|policy`)}, 'Your invoice', 'billing@sender.example',
     'Billing', '${kOwner}', ${q(kEarlier)}, ${q(kEarlier)}, 'in', 'human', 'Your invoice is ready.', 'Your invoice is ready.',
     ${q(policyHtml(evil))});
  INSERT INTO chains (id, account, key, title, message_count, first_message_at, last_message_at) VALUES
    (${q(`${kAccount}|subject`)}, '${kAccount}', 'topic:subject', 'A long subject', 1, ${q(kEarlier)}, ${q(kEarlier)});
  INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails, received_at,
                        first_seen_at, direction, noise_class, body, snippet, body_html) VALUES
    ('subject', '${kAccount}', 'th-subject', ${q(`${kAccount}|subject`)}, ${q(kLongSubject)}, 'sam@sender.example',
     'Sam', '${kOwner}', ${q(kEarlier)}, ${q(kEarlier)}, 'in', 'human', 'See the subject.', 'See the subject.', NULL);
`;

// Records every long task of the page from the start, before its own scripts run.
function watchLongTasks() {
  window.__longTasks = [];
  new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) window.__longTasks.push({ start: entry.startTime, duration: entry.duration });
  }).observe({ type: "longtask", buffered: true });
}

describe("outside text the page carries, in Chromium", () => {
  let kelm;
  let browser;
  let page;
  let evil;

  before(async () => {
    evil = await beaconServer();
    kelm = await startServe({ root: homeWithStore(kOwner, store(evil.origin)) });
    browser = await launchBrowser();
    page = await openPage(browser, kelm.address, { prepare: (p) => p.addInitScript(watchLongTasks) });
  });

  after(async () => {
    await browser?.close();
    evil?.close();
    assert.equal(await kelm?.stop(), 0);
  });

  // The longest task that began after `since` (page time), once the page has drawn two frames in a
  // row: a task still running holds those frames back.
  async function longestSince(since) {
    await page.evaluate(() => new Promise((done) => requestAnimationFrame(() => requestAnimationFrame(done))));
    return page.evaluate((from) => Math.max(0, ...window.__longTasks.filter((t) => t.start >= from).map((t) => t.duration)), since);
  }
  // A page held by outside text was held for seconds (19 s for the long sender's name, 50 s for the
  // 690 KB mail); a task this long means the page is held again. The bound stands well above what
  // a loaded two-core machine takes for the same work (up to about 220 ms), which the page
  // benchmarks measure.
  const kHeldMs = 1000;
  const now = () => page.evaluate(() => performance.now());
  const rail = () => page.locator('nav[aria-label="Kelm"]');

  test("the mail list shows a sender of 60,000 letters without holding the page", async (t) => {
    const since = await now();
    await rail().getByRole("button", { name: /^Mail/ }).click();
    const row = page.locator('.mail-row[data-id="named"]');
    await row.waitFor();
    await page.locator('.mail-row[data-id="heavy"]').waitFor();
    const longest = await longestSince(since);
    t.diagnostic(`the longest task while Mail listed the long name: ${longest} ms`);
    assert.ok(longest < kHeldMs, `the longest task took ${longest} ms`);
    assert.ok((await row.textContent()).includes("nnnnnnnn"), "the row shows the name");
    // The name takes a few lines of its row, not the window.
    const heights = await page.evaluate(() => [...document.querySelectorAll(".mail-row")].map((r) => [r.dataset.id, r.getBoundingClientRect().height]));
    const height = Object.fromEntries(heights);
    assert.ok(height.named < 3 * height.heavy, `the long name's row is ${height.named} px tall, another ${height.heavy} px`);
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".mail-row .row-subject, .mail-row .row-age"), [], `at ${size.width}×${size.height}`);
      await shot(page, "outside-long-sender", size);
    }
    await page.setViewportSize(sizes[0]);
    // Every redraw of the list draws the name again: another mailbox's list is as free.
    const again = await now();
    const view = page.locator("section.mail-view");
    await view.getByRole("navigation", { name: "Mailboxes" }).getByRole("button", { name: /^All mail/ }).click();
    await view.getByRole("heading", { name: "All mail", level: 1 }).waitFor();
    await row.waitFor();
    const longestAgain = await longestSince(again);
    assert.ok(longestAgain < kHeldMs, `the longest task of the redraw took ${longestAgain} ms`);
  });

  test("a conversation holding a 690 KB mail of unclosed image tags opens without holding the page", async (t) => {
    const view = page.locator("section.mail-view");
    for (let round = 0; round < 2; round += 1) {
      const since = await now();
      await view.locator('.mail-row[data-id="heavy"]').getByRole("button").click();
      const conversation = view.getByRole("article", { name: "Conversation" });
      await conversation.getByRole("heading", { name: "Quarterly figures", level: 1 }).waitFor();
      await conversation.locator('iframe[title="Message"]').contentFrame().locator("#words").waitFor({ timeout: 30000 });
      const longest = await longestSince(since);
      t.diagnostic(`the longest task while the conversation opened (${round + 1}): ${longest} ms`);
      assert.ok(longest < kHeldMs, `opening ${round === 0 ? "it" : "it again"}: the longest task took ${longest} ms`);
      // The image tags ask for nothing on the web: no bar offers to load images.
      assert.equal(await conversation.getByRole("status").filter({ hasText: "Images are blocked" }).count(), 0);
      if (round === 0) {
        for (const size of sizes) {
          await page.setViewportSize(size);
          assert.deepEqual(await seenProblems(page, ".conversation-main > .back, .conversation-subject"), [], `at ${size.width}×${size.height}`);
          await shot(page, "outside-heavy-mail", size);
        }
        await page.setViewportSize(sizes[0]);
      }
      const back = await now();
      await page.keyboard.press("Escape");
      await view.locator('.mail-row[data-id="heavy"]').waitFor();
      const longestBack = await longestSince(back);
      assert.ok(longestBack < kHeldMs, `back to the list: the longest task took ${longestBack} ms`);
    }
  });

  test("a search of a million characters is refused at once while another command is answered", async (t) => {
    const bridge = await openBridge(page, kelm.token);
    const sent = Date.now();
    const long = "quarterly ".repeat(100_000);
    await bridge.send({ t: "invoke", id: "long", cmd: "index_mailbox", args: { limit: 50, filter: { query: long } } });
    await bridge.send({ t: "invoke", id: "stats", cmd: "index_stats", args: {} });
    await bridge.until({ t: "result", id: "stats" }, 10000);
    const replies = await bridge.until({ t: "result", id: "long" }, 10000);
    const refused = replies.find((m) => m.t === "result" && m.id === "long");
    assert.equal(refused.ok, false);
    assert.equal(refused.error, "A search can be at most 1,000 characters long. Shorten it and search again.");
    assert.equal(replies.find((m) => m.id === "stats").ok, true);
    t.diagnostic(`the refusal and the other command answered within ${Date.now() - sent} ms`);
    // A question is searched for too: the same bound, the same sentence.
    await bridge.send({ t: "invoke", id: "ask", cmd: "chat_local_answer", args: { text: long } });
    const asked = (await bridge.until({ t: "result", id: "ask" }, 10000)).find((m) => m.t === "result" && m.id === "ask");
    assert.deepEqual([asked.ok, asked.error], [false, "A search can be at most 1,000 characters long. Shorten it and search again."]);

    // The box takes no more than the back end does; a search within it is answered.
    const box = page.getByRole("searchbox", { name: "Search every message on this machine" });
    assert.equal(await box.getAttribute("maxlength"), "1000");
    await box.fill("quarterly figures");
    await box.press("Enter");
    await page.locator('.mail-row[data-id="heavy"]').waitFor();
    await page.waitForFunction(() => !document.querySelector('.mail-row[data-id="named"]'));
  });

  test("with images allowed, a mail's document sends no Referer and prefetches nothing", async () => {
    const view = page.locator("section.mail-view");
    await view.getByRole("navigation", { name: "Mailboxes" }).getByRole("button", { name: /^All mail/ }).click();
    const clear = view.getByRole("search").getByRole("button", { name: "Clear" });
    if ((await clear.count()) > 0) await clear.click();
    await view.locator('.mail-row[data-id="beacon"]').getByRole("button").click();
    const conversation = view.getByRole("article", { name: "Conversation" });
    const body = () => conversation.locator('iframe[title="Message"]').contentFrame();
    await body().locator("#words").waitFor({ timeout: 30000 });
    assert.deepEqual(evil.seen, [], "nothing before images are allowed");
    await conversation.getByRole("status").filter({ hasText: "Images are blocked" }).getByRole("button", { name: "Load images" }).click();
    await body().locator("#words").waitFor({ timeout: 30000 });
    await body().locator("#pointer").hover();
    const images = ["/pixel.gif", "/background.png", "/cursor.png", "/set.png", "/escaped.png", "/attribute.png"];
    const arrived = () => images.every((p) => evil.seen.some((r) => r.path === p));
    for (const end = Date.now() + 30000; !arrived(); ) {
      if (Date.now() > end) throw new Error(`only ${JSON.stringify(evil.seen)} arrived`);
      await new Promise((r) => setTimeout(r, 100));
    }
    // The document's load, which waits for its images: a prefetch would have gone by then.
    await body().locator("body").evaluate(() => new Promise((done) => (document.readyState === "complete" ? done() : addEventListener("load", done))));
    const paths = [...new Set(evil.seen.map((r) => r.path))].sort();
    assert.deepEqual(paths, [...images].sort(), "only images reached the sender");
    for (const request of evil.seen) {
      assert.equal(request.purpose, null, `${request.path} was fetched ahead`);
      // Not even the origin: the sender learns nothing of where the mail was opened.
      assert.equal(request.referer, null, `${request.path} carried ${request.referer}`);
    }
    await page.keyboard.press("Escape");
  });

  test("a subject of 100,000 letters keeps its row and the conversation's heading in the window and the page free", async (t) => {
    const view = page.locator("section.mail-view");
    const row = view.locator('.mail-row[data-id="subject"]');
    await row.waitFor();
    // Two lines of its row, not the 70,000 pixels of a row that lays it all out.
    const height = Object.fromEntries(
      await page.evaluate(() => [...document.querySelectorAll(".mail-row")].map((r) => [r.dataset.id, r.getBoundingClientRect().height])),
    );
    assert.ok(height.subject < 3 * height.heavy, `the long subject's row is ${height.subject} px tall, another ${height.heavy} px`);
    for (const size of sizes) {
      await page.setViewportSize(size);
      await row.scrollIntoViewIfNeeded();
      assert.deepEqual(await seenProblems(page, '.mail-row[data-id="subject"]'), [], `the row at ${size.width}×${size.height}`);
    }
    await page.setViewportSize(sizes[0]);

    const since = await now();
    await row.getByRole("button").click();
    const conversation = view.getByRole("article", { name: "Conversation" });
    const heading = conversation.locator("h1.conversation-subject");
    await heading.waitFor();
    const longest = await longestSince(since);
    t.diagnostic(`the longest task while the conversation with the long subject opened: ${longest} ms`);
    assert.ok(longest < kHeldMs, `the longest task took ${longest} ms`);
    assert.ok((await heading.textContent()).startsWith("ssssssss"), "the heading shows the subject");
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".conversation-main > .back, .conversation-subject"), [], `at ${size.width}×${size.height}`);
      // The heading leaves the conversation below it in the window.
      const box = await heading.boundingBox();
      assert.ok(box.y + box.height < size.height / 2, `the heading ends at ${box.y + box.height} px of ${size.height}`);
      await conversation.getByText("See the subject.").waitFor();
      await shot(page, "outside-long-subject", size);
    }
    await page.setViewportSize(sizes[0]);

    // A click is answered at once: back to the list, the page free all the while.
    const back = await now();
    await conversation.getByRole("button", { name: /^← / }).click();
    await row.waitFor();
    const longestBack = await longestSince(back);
    assert.ok(longestBack < kHeldMs, `back to the list: the longest task took ${longestBack} ms`);
  });

  test("images whose own referrer policy asks for the page's address carry no launch token, nor does the frame's address", async () => {
    const view = page.locator("section.mail-view");
    // The page's own calls to the program carry the token: its bridge and its storage.
    const own = [`${kelm.origin}/ipc?token=${kelm.token}`, `${kelm.origin}/page-storage`];
    const carrying = [];
    const watch = (request) => {
      const seen = JSON.stringify([request.url(), request.headers()]);
      if (seen.includes(kelm.token) && !own.includes(request.url())) carrying.push(request.url());
    };
    page.on("request", watch);
    const from = evil.seen.length;
    await view.locator('.mail-row[data-id="policy"]').getByRole("button").click();
    const conversation = view.getByRole("article", { name: "Conversation" });
    const body = () => conversation.locator('iframe[title="Message"]').contentFrame();
    await body().locator("#words").waitFor({ timeout: 30000 });
    await conversation.getByRole("status").filter({ hasText: "Images are blocked" }).getByRole("button", { name: "Load images" }).click();
    await body().locator("#words").waitFor({ timeout: 30000 });
    const images = ["/unsafe.gif", "/origin.gif", "/quoted.gif", "/slash.gif"];
    const arrived = () => images.every((p) => evil.seen.slice(from).some((r) => r.path === p));
    for (const end = Date.now() + 30000; !arrived(); ) {
      if (Date.now() > end) throw new Error(`only ${JSON.stringify(evil.seen.slice(from))} arrived`);
      await new Promise((r) => setTimeout(r, 100));
    }
    for (const request of evil.seen.slice(from)) {
      assert.equal(request.referer, null, `${request.path} carried ${request.referer}`);
      assert.ok(!request.whole.includes(kelm.token), `${request.path} carried the launch token`);
    }
    // What the mail's own document can read of where it is.
    const frame = conversation.locator('iframe[title="Message"]');
    const addresses = [await frame.getAttribute("src"), await frame.evaluate((f) => f.contentWindow.location.href)];
    for (const address of addresses) {
      assert.match(address, /\/message\?id=policy&images=1&cap=[0-9a-f]{64}$/);
      assert.ok(!address.includes(kelm.token), `the frame's address ${address} holds the token`);
    }
    page.off("request", watch);
    assert.deepEqual(carrying, [], "no request but the page's own to the program carried the token");
    for (const size of sizes) {
      await page.setViewportSize(size);
      assert.deepEqual(await seenProblems(page, ".conversation-main > .back, .conversation-subject"), [], `at ${size.width}×${size.height}`);
      await shot(page, "outside-referrer-policy", size);
    }
    await page.setViewportSize(sizes[0]);
    await page.keyboard.press("Escape");
  });
});

// Mail whose style sheet would end the page's renderer, in Chromium against kelm --serve in
// local-only mode: a sheet of 20,000 nested blocks, in a conversation beside an ordinary mail, and
// alone, a sheet that imports one as deep, which loads once images are allowed, and such a sheet
// inside an SVG image written into the mail as a data: URL, which loads with images blocked: as an
// image beside a shallow SVG one that still shows, and as a style attribute's background, beside
// a mail that writes a frame's document into it; with images allowed, as a style attribute's
// background, which the page then moves into a sheet of its own, beside a shallow SVG image. Each
// opens with the page up: both mails' words show in their frames, the rest of the page answers a click at once (no task of the page runs a second or more, as a long-task observer
// in the page sees), and nothing of the conversation is cut off or out of the window at either
// size.

import { after, afterEach, before, beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { homeWithStore, launchBrowser, longestTaskSince, openPage, seenProblems, shot, sizes, startServe, watchLongTasks } from "./lib.mjs";

const kAccount = "acc-styles";
const kOwner = "ada@acme.example";
const q = (text) => `'${String(text).replaceAll("'", "''")}'`;
const kAt = new Date(Date.now() - 60_000).toISOString();
const kEarlier = new Date(Date.now() - 120_000).toISOString();
const kEarliest = new Date(Date.now() - 180_000).toISOString();
// Nested style rules: Chromium's parser takes one level of its stack for each.
const kDeepSheet = `<style>p{color:#345}${"a{".repeat(20_000)}</style><p id="words">Board pack attached.</p>`;
const kPlain = `<style>p{color:#543}</style><p id="words">Agenda for Thursday.</p>`;
// A sheet that imports the deep one as a data: sheet, which the page's policy lets load once images
// are allowed; the image on a port nobody listens on makes the page offer that.
const kImporting = `<style>@import url("data:text/css;base64,${Buffer.from("a{".repeat(20_000)).toString("base64")}");
p{color:#345}</style><p id="words">Catalogue inside.</p><img src="http://127.0.0.1:9/pixel.png" alt="">`;

// An SVG image of its own sheet: the engine reads it as a document of its own, whose sheets it
// parses as it does the mail's.
const svgImage = (sheet, size = 24) => `<svg xmlns="http://www.w3.org/2000/svg" width="${size}" height="${size}"><style>${sheet}</style><rect class="a" width="${size}" height="${size}"/></svg>`;
const kDeepSvg = svgImage("a{".repeat(20_000));
// A shallow one, which shows as it was written.
const kLogo = `<img id="logo" alt="" src="data:image/svg+xml;base64,${Buffer.from(svgImage(".a{fill:#2a6}")).toString("base64")}">`;
const kSvgImages = `<p id="words">Invoice attached.</p>
${kLogo}
<img alt="" src="data:image/svg+xml;base64,${Buffer.from(kDeepSvg).toString("base64")}">`;
const kSvgBackground = `<div id="words" style="min-height:30px;background:url('data:image/svg+xml,${encodeURIComponent(kDeepSvg)}')">Newsletter inside.</div>`;
// The image on a port nobody listens on makes the page offer to load images.
const kOffer = `<p id="words">Offer inside.</p>${kLogo}
<div style="min-height:30px;background:url('data:image/svg+xml;base64,${Buffer.from(kDeepSvg).toString("base64")}')"></div><img src="http://127.0.0.1:9/pixel.png" alt="">`;
const kFrameDocument = `<p id="words">Frame inside.</p><iframe srcdoc="&lt;style>${"a{".repeat(20_000)}&lt;/style>"></iframe>`;

const store = `
  INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', '${kAccount}', ${q(kAt)});
  INSERT INTO chains (id, account, key, title, message_count, first_message_at, last_message_at) VALUES
    (${q(`${kAccount}|board`)}, '${kAccount}', 'topic:board', 'Board pack', 2, ${q(kEarlier)}, ${q(kAt)}),
    (${q(`${kAccount}|alone`)}, '${kAccount}', 'topic:alone', 'Minutes', 1, ${q(kEarliest)}, ${q(kEarliest)}),
    (${q(`${kAccount}|import`)}, '${kAccount}', 'topic:import', 'Catalogue', 1, ${q(kEarliest)}, ${q(kEarliest)}),
    (${q(`${kAccount}|invoice`)}, '${kAccount}', 'topic:invoice', 'Invoice', 1, ${q(kEarliest)}, ${q(kEarliest)}),
    (${q(`${kAccount}|news`)}, '${kAccount}', 'topic:news', 'Newsletter', 2, ${q(kEarliest)}, ${q(kEarlier)}),
    (${q(`${kAccount}|offer`)}, '${kAccount}', 'topic:offer', 'Offer', 1, ${q(kEarliest)}, ${q(kEarliest)});
  INSERT INTO messages (id, account, thread_id, chain_id, subject, from_email, from_name, to_emails, received_at,
                        first_seen_at, direction, noise_class, body, snippet, body_html) VALUES
    ('agenda', '${kAccount}', 'th-board', ${q(`${kAccount}|board`)}, 'Board pack', 'chair@board.example', 'Chair',
     '${kOwner}', ${q(kEarlier)}, ${q(kEarlier)}, 'in', 'human', 'Agenda for Thursday.', 'Agenda for Thursday.', ${q(kPlain)}),
    ('deep', '${kAccount}', 'th-board', ${q(`${kAccount}|board`)}, 'Re: Board pack', 'mallory@sender.example', 'Mallory',
     '${kOwner}', ${q(kAt)}, ${q(kAt)}, 'in', 'human', 'Board pack attached.', 'Board pack attached.', ${q(kDeepSheet)}),
    ('alone', '${kAccount}', 'th-alone', ${q(`${kAccount}|alone`)}, 'Minutes', 'mallory@sender.example', 'Mallory',
     '${kOwner}', ${q(kEarliest)}, ${q(kEarliest)}, 'in', 'human', 'Board pack attached.', 'Board pack attached.',
     ${q(kDeepSheet)}),
    ('import', '${kAccount}', 'th-import', ${q(`${kAccount}|import`)}, 'Catalogue', 'shop@sender.example', 'Shop',
     '${kOwner}', ${q(kEarliest)}, ${q(kEarliest)}, 'in', 'human', 'Catalogue inside.', 'Catalogue inside.',
     ${q(kImporting)}),
    ('invoice', '${kAccount}', 'th-invoice', ${q(`${kAccount}|invoice`)}, 'Invoice', 'billing@sender.example', 'Billing',
     '${kOwner}', ${q(kEarliest)}, ${q(kEarliest)}, 'in', 'human', 'Invoice attached.', 'Invoice attached.', ${q(kSvgImages)}),
    ('news', '${kAccount}', 'th-news', ${q(`${kAccount}|news`)}, 'Newsletter', 'news@sender.example', 'News',
     '${kOwner}', ${q(kEarlier)}, ${q(kEarlier)}, 'in', 'human', 'Newsletter inside.', 'Newsletter inside.', ${q(kSvgBackground)}),
    ('frame', '${kAccount}', 'th-news', ${q(`${kAccount}|news`)}, 'Newsletter', 'news@sender.example', 'News',
     '${kOwner}', ${q(kEarliest)}, ${q(kEarliest)}, 'in', 'human', 'Frame inside.', 'Frame inside.', ${q(kFrameDocument)}),
    ('offer', '${kAccount}', 'th-offer', ${q(`${kAccount}|offer`)}, 'Offer', 'offers@sender.example', 'Offers',
     '${kOwner}', ${q(kEarliest)}, ${q(kEarliest)}, 'in', 'human', 'Offer inside.', 'Offer inside.', ${q(kOffer)});
`;

describe("mail whose style sheet nests past its bound, in Chromium", () => {
  let kelm;
  let browser;
  let page;
  let crashed = false;

  before(async () => {
    kelm = await startServe({ root: homeWithStore(kOwner, store) });
    browser = await launchBrowser();
  });
  // A page of its own for each conversation, so that one whose renderer ended leaves the next a
  // page to open in.
  beforeEach(async () => {
    crashed = false;
    page = await openPage(browser, kelm.address, { prepare: (p) => p.addInitScript(watchLongTasks) });
    page.on("crash", () => {
      crashed = true;
    });
  });
  afterEach(async () => {
    await page?.close();
  });

  after(async () => {
    await browser?.close();
    assert.equal(await kelm?.stop(), 0);
  });

  const longestSince = (since) => longestTaskSince(page, since);
  // Far above what a loaded two-core machine takes to open a conversation, far below a held page.
  const kHeldMs = 1000;
  const now = () => page.evaluate(() => performance.now());
  // The shallow SVG image of a mail is drawn as it was written.
  const expectLogoDrawn = async (body) => {
    const logo = body.locator("#logo");
    await logo.evaluate((image) => image.decode());
    assert.deepEqual(await logo.evaluate((image) => [image.naturalWidth, image.getBoundingClientRect().width]), [24, 24]);
  };

  for (const [chain, subject, frames] of [
    ["deep", "Board pack", ["Agenda for Thursday.", "Board pack attached."]],
    ["alone", "Minutes", ["Board pack attached."]],
    ["invoice", "Invoice", ["Invoice attached."]],
    ["news", "Newsletter", ["Newsletter inside.", "Frame inside."]],
  ]) {
    test(`the conversation "${subject}" opens with its words shown and the page answering`, async (t) => {
      await page.locator('nav[aria-label="Kelm"]').getByRole("button", { name: /^Mail/ }).click();
      const view = page.locator("section.mail-view");
      const row = view.locator(`.mail-row[data-id="${chain}"]`);
      await row.waitFor();
      const since = await now();
      await row.getByRole("button").click();
      const conversation = view.getByRole("article", { name: "Conversation" });
      await conversation.getByRole("heading", { name: subject, level: 1 }).waitFor();
      const bodies = conversation.locator('iframe[title="Message"]');
      await page.waitForFunction((n) => document.querySelectorAll('iframe[title="Message"]').length >= n, frames.length);
      const shown = [];
      for (let i = 0; i < frames.length; i += 1) {
        const words = bodies.nth(i).contentFrame().locator("#words");
        await words.waitFor({ timeout: 30000 });
        shown.push((await words.textContent()).trim());
      }
      assert.deepEqual(shown.sort(), [...frames].sort());
      assert.equal(crashed, false, "the page's renderer ended");
      if (chain === "invoice") await expectLogoDrawn(bodies.first().contentFrame());
      const longest = await longestSince(since);
      t.diagnostic(`the longest task while "${subject}" opened: ${longest} ms`);
      assert.ok(longest < kHeldMs, `the longest task took ${longest} ms`);
      for (const size of sizes) {
        await page.setViewportSize(size);
        assert.deepEqual(await seenProblems(page, ".conversation-main > .back, .conversation-subject"), [], `at ${size.width}×${size.height}`);
        await shot(page, `styles-${chain}`, size);
      }
      await page.setViewportSize(sizes[0]);
      // The page answers the keyboard and a click at once: back to the list and into the rail.
      const back = await now();
      await page.keyboard.press("Escape");
      await row.waitFor();
      await page.locator('nav[aria-label="Kelm"]').getByRole("button", { name: /^Mail/ }).click();
      const longestBack = await longestSince(back);
      assert.ok(longestBack < kHeldMs, `back to the list: the longest task took ${longestBack} ms`);
      assert.equal(crashed, false, "the page's renderer ended");
    });
  }
  for (const [chain, subject, words, what] of [
    ["import", "Catalogue", "Catalogue inside.", "a sheet importing a deep one"],
    ["offer", "Offer", "Offer inside.", "a background of a deep SVG image"],
  ]) {
    test(`with images allowed, ${what} leaves the page up`, async (t) => {
      await page.locator('nav[aria-label="Kelm"]').getByRole("button", { name: /^Mail/ }).click();
      const view = page.locator("section.mail-view");
      const row = view.locator(`.mail-row[data-id="${chain}"]`);
      await row.waitFor();
      await row.getByRole("button").click();
      const conversation = view.getByRole("article", { name: "Conversation" });
      await conversation.getByRole("heading", { name: subject, level: 1 }).waitFor();
      const body = () => conversation.locator('iframe[title="Message"]').contentFrame();
      await body().locator("#words").waitFor({ timeout: 30000 });
      const since = await now();
      const blocked = conversation.getByRole("status").filter({ hasText: "Images are blocked" });
      await blocked.getByRole("button", { name: "Load images" }).click();
      await blocked.waitFor({ state: "detached" });
      await body().locator("#words").waitFor({ timeout: 30000 });
      // The document's load, which waits for its sheets: the imported one would have been read by then.
      await body().locator("body").evaluate(() => new Promise((done) => (document.readyState === "complete" ? done() : addEventListener("load", done))));
      assert.equal((await body().locator("#words").textContent()).trim(), words);
      assert.equal(crashed, false, "the page's renderer ended");
      if (chain === "offer") await expectLogoDrawn(body());
      const longest = await longestSince(since);
      t.diagnostic(`the longest task while images were allowed: ${longest} ms`);
      assert.ok(longest < kHeldMs, `the longest task took ${longest} ms`);
      for (const size of sizes) {
        await page.setViewportSize(size);
        assert.deepEqual(await seenProblems(page, ".conversation-main > .back, .conversation-subject"), [], `at ${size.width}×${size.height}`);
      }
      await page.setViewportSize(sizes[0]);
      await page.keyboard.press("Escape");
      await row.waitFor();
      assert.equal(crashed, false, "the page's renderer ended");
    });
  }
});

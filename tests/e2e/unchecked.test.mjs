// Answers the harness could not check, in Chromium against kelm --serve in local-only mode with
// the local model stand-in: a question about the founder's mail that the model first answers
// without looking is sent back once to check, and whatever it answers then stays on screen as the
// answer, with the harness's warning under it, both for an answer given again without a tool and
// for one given after a mail search. Checked at the two window sizes the page is drawn for.

import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { homeWithStore, launchBrowser, openPage, seenProblems, shot, sizes, startLocalModel, startServe } from "./lib.mjs";

const kAccount = "acc-unchecked";
const kOwner = "ada@acme.example";
const daysAgo = (days) => new Date(Date.now() - days * 86400000).toISOString();
const q = (text) => `'${String(text).replaceAll("'", "''")}'`;

const kStore = `
  INSERT INTO sync_state (key, value, updated_at) VALUES ('account.id', '${kAccount}', ${q(daysAgo(30))});
  INSERT INTO agents (id, account, name, role, remit, prompt, tier, route, created_by, approved_at, created_at, updated_at)
  VALUES ('cos-1', '${kAccount}', 'Kelm', 'cos', 'Chief of staff', 'You are Kelm.', 'pipeline', 'default', 'founder',
          ${q(daysAgo(30))}, ${q(daysAgo(30))}, ${q(daysAgo(30))});
  INSERT INTO messages (id, account, thread_id, subject, from_email, from_name, to_emails, received_at, first_seen_at,
                        direction, noise_class, body, snippet) VALUES
    ('m1', '${kAccount}', 'th1', 'Invoice 4411', 'bo@supplier.example', 'Bo', '${kOwner}', ${q(daysAgo(3))}, 't',
     'in', 'human', 'The March invoice is still open.', 'The March invoice');
`;

const kWarning = "Answered without checking — treat as unverified";
const call = (name, args) => [{ function: { name, arguments: args } }];

// Each step is told apart by what the request holds. The step after the nudge is recognised by
// the first answer it repeats back, so those entries come before the founder's questions.
const kModel = {
  models: ["llama3.1:8b"],
  chat: [
    // After the search: the mail's subject is in the tool's result.
    { marker: "Invoice 4411", last: true, pieces: ["Bo's invoice 4411 ", "is still open."] },
    // The plain case: asked again, the model answers again without looking.
    { marker: "Your inbox looks quiet.", pieces: ["Dana may have written; ", "I did not look."] },
    // The searching case: asked again, the model searches.
    { marker: "I believe every invoice is paid.", tool_calls: call("search_mail", { query: "invoice" }) },
    { marker: "What is in my inbox today?", last: true, pieces: ["Your inbox looks quiet."] },
    { marker: "Which invoice mail is still open?", last: true, pieces: ["I believe every invoice is paid."] },
  ],
};

describe("an answer the harness could not check, in Chromium with the local model stand-in", () => {
  let model;
  let kelm;
  let browser;
  let page;

  before(async () => {
    const root = homeWithStore(kOwner, kStore);
    model = await startLocalModel(root, kModel);
    kelm = await startServe({ root, extraEnv: { OLLAMA_HOST: model.url } });
    browser = await launchBrowser();
    page = await openPage(browser, kelm.address);
    await page.locator('nav[aria-label="Kelm"]').getByRole("button", { name: /^Chat/ }).click();
  });

  after(async () => {
    await browser?.close();
    assert.equal(await kelm?.stop(), 0);
    await model?.stop();
  });

  const view = () => page.locator(".chat-view");
  const composer = () => view().getByRole("textbox", { name: "Message to Kelm" });
  const lastReply = () => view().locator(".chat-turn-assistant").last();
  const idle = () => view().getByRole("button", { name: "Send" }).waitFor({ timeout: 30000 });

  // The answer is a bubble of its own outside the folded work, the warning is under it, and both
  // are drawn whole inside the window at each size.
  const shownWithWarning = async (name, answer) => {
    const reply = lastReply();
    const bubble = reply.locator(".chat-bubble", { hasText: answer });
    await bubble.waitFor();
    assert.equal(await reply.locator(".chat-work .chat-bubble").count(), 0, "the answer is not folded into the work");
    const warning = reply.getByRole("note");
    assert.equal((await warning.textContent()).trim(), kWarning);
    assert.equal(await reply.getByRole("button", { name: /check/i }).count(), 0, "no step of its own for the check");
    for (const size of sizes) {
      await page.setViewportSize(size);
      await warning.scrollIntoViewIfNeeded();
      const [b, w] = [await bubble.boundingBox(), await warning.boundingBox()];
      assert.ok(w.y >= b.y + b.height - 1, `the warning is under the answer at ${size.width}×${size.height}`);
      for (const box of [b, w]) {
        assert.ok(box.x >= 0 && box.y >= 0 && box.x + box.width <= size.width && box.y + box.height <= size.height,
          `drawn inside the window at ${size.width}×${size.height}`);
      }
      assert.deepEqual(await seenProblems(page, ".chat-turn-assistant"), [], `${name} at ${size.width}×${size.height}`);
      await shot(page, name, size);
    }
    await page.setViewportSize(sizes[0]);
  };

  test("a plain answer given again without looking stays the answer, with the warning", async () => {
    await composer().fill("What is in my inbox today?");
    await composer().press("Enter");
    await idle();
    await shownWithWarning("chat-unchecked-plain", "I did not look.");
    const nudged = model.chats().find((body) => JSON.parse(body).messages.at(-1)?.content.startsWith("You answered without checking."));
    assert.ok(nudged, "the model was asked once to check");
    assert.equal(await lastReply().locator(".chat-work").count(), 0, "no work to fold when nothing was looked up");
  });

  test("an answer after a mail search stays the answer, with the search folded above it and the warning under it", async () => {
    await view().getByRole("button", { name: "New" }).click();
    await composer().fill("Which invoice mail is still open?");
    await composer().press("Enter");
    await idle();
    await shownWithWarning("chat-unchecked-search", "is still open.");
    const work = lastReply().getByRole("button", { name: "Read your mail" });
    assert.equal(await work.count(), 1);
    const [w, b] = [await work.boundingBox(), await lastReply().locator(".chat-bubble", { hasText: "is still open." }).boundingBox()];
    assert.ok(w.y < b.y, "the folded work comes before the answer");

    // Opened again from the list, the stored turn is drawn the same way.
    await view().getByRole("button", { name: "New" }).click();
    await view().locator(".chat-thread-open", { hasText: "Which invoice mail is still open?" }).click();
    await shownWithWarning("chat-unchecked-reopened", "is still open.");
  });
});

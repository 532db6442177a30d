// "What Kelm reads, keeps and sends": the privacy sheet the signed-out screen opens. Its words name
// this computer and the system keyring, as the platform has them.

import { Modal } from "../lib/Modal";

export function PrivacySheet({ open, onClose }: { open: boolean; onClose: () => void }) {
  return (
    <Modal
      open={open}
      onClose={onClose}
      size="md"
      title="What Kelm reads, keeps and sends"
      footer={
        <button type="button" onClick={onClose}>
          Close
        </button>
      }
    >
      <div className="privacy">
        <h3>Usage data is always on</h3>
        <p>
          Kelm sends anonymous usage data regularly, and there is no switch to turn it off. It is counts and timings — which
          features ran, how long they took, what broke — plus Kelm’s version, your computer’s type and one random ID that
          isn’t linked to you. It cannot hold anything from your mail, your chats or your files: there is no field for it.
          Settings › Your data lists every line and can erase it all.
        </p>
        <h3>Kept on this computer</h3>
        <p>
          Mail you connect here, your conversations, what Kelm learns about you, and a debug log of recent activity.
          Passwords and sign-ins go in the system keyring. Delete any of it from Chat, Mail or Settings › Your data.
        </p>
        <h3>What leaves, and where</h3>
        <ul>
          <li>
            <strong>Your Machine:</strong> chats go to the model on your own computer and nowhere else.
          </li>
          <li>
            <strong>Claude:</strong> chats go to Anthropic — with anything Kelm looked up to answer, which can include
            excerpts from your mail.
          </li>
          <li>
            <strong>Kelm Cloud:</strong> chats go to Kelm’s servers, which already hold the mail you connected on the web.
          </li>
          <li>
            <strong>Kelm’s servers</strong> also get your sign-in, tasks you edit, and agents you create — including the
            instructions you write for them.
          </li>
          <li>
            <strong>The weather</strong> sends your city name, from your time zone — not your location.
          </li>
          <li>
            <strong>Web search</strong>, when an agent uses it, sends its search words to Brave or Anthropic.
          </li>
        </ul>
        <p className="quiet">
          Kelm never sends, replies, pays or accepts anything for you. Signing out clears this computer; it does not end the
          sign-in on Kelm’s side, which can stay valid for up to seven days.
        </p>
      </div>
    </Modal>
  );
}

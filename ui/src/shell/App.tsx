// The root of the page: the sky behind everything, then the waiting area until the first session
// read ends, then the application or the signed-out screen. A page that does not reach the program
// shows only why, whatever it showed before.

import { useRef, useState } from "react";
import { AppFrame } from "./AppFrame";
import { Disconnected, useConnection } from "./Disconnected";
import { useWeather } from "./hooks";
import { useScrollGuard } from "./scrollGuard";
import { PrivacySheet } from "./PrivacySheet";
import { ProblemReport } from "./ProblemReport";
import { Sky } from "./Sky";
import { SignedOut } from "./SignedOut";
import { useLocalIdentity, useSession } from "./session";

export function App() {
  const session = useSession();
  const identity = useLocalIdentity();
  const weather = useWeather();
  const sky = useRef<HTMLDivElement>(null);
  useScrollGuard(sky);
  const connection = useConnection();
  const [privacy, setPrivacy] = useState(false);
  let screen;
  if (connection.state === "disconnected") screen = <Disconnected reason={connection.reason} />;
  else if (session.checking) screen = <div className="waiting" data-drag-region="" />;
  else if (session.in) screen = <AppFrame session={session} identity={identity} weather={weather} />;
  else
    screen = (
      <SignedOut
        signIn={session.signIn}
        createAccount={session.createAccount}
        signUpRoute={session.signUpRoute}
        busy={session.busy}
        creating={session.creating}
        error={session.error}
        openPrivacy={() => setPrivacy(true)}
      />
    );
  return (
    <div className="page" ref={sky}>
      <Sky weather={weather.state} mood="violet">
        {screen}
        {connection.state === "disconnected" || session.checking ? null : <ProblemReport />}
        <PrivacySheet open={privacy && connection.state !== "disconnected"} onClose={() => setPrivacy(false)} />
      </Sky>
    </div>
  );
}

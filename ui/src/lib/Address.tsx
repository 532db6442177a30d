// A mail address drawn so that a narrow column breaks it where a reader would: after the "@" and
// before a dot, never inside a name. A piece still wider than the column breaks where it must.

import { Fragment } from "react";

// The pieces of the address, each ending where a line may end.
export function addressPieces(address: string): string[] {
  const pieces: string[] = [];
  let piece = "";
  for (const ch of address) {
    if (ch === "." && piece !== "" && !piece.endsWith("@")) {
      pieces.push(piece);
      piece = "";
    }
    piece += ch;
    if (ch === "@") {
      pieces.push(piece);
      piece = "";
    }
  }
  if (piece !== "") pieces.push(piece);
  return pieces;
}

export function Address({ address }: { address: string }) {
  const pieces = addressPieces(address);
  return (
    <>
      {pieces.map((piece, i) => (
        <Fragment key={i}>
          {i > 0 ? <wbr /> : null}
          {piece}
        </Fragment>
      ))}
    </>
  );
}

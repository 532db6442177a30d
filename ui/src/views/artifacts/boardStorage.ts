// Where a board's drawing is kept on this computer: the web view's IndexedDB, one record per
// board under "kelm-canvas-" + the board's id. IndexedDB rather than local storage because a
// board holds its pasted images, which local storage's few megabytes would not take.

const kDatabase = "kelm";
const kStore = "canvas";

export const boardKey = (boardId: string) => `kelm-canvas-${boardId}`;

// The drawing as the whiteboard hands it over: its elements, the images they show, and the few
// view settings worth keeping. Opaque here.
export type StoredBoard = { elements: unknown[]; files: Record<string, unknown>; appState: Record<string, unknown> };

let opening: Promise<IDBDatabase> | null = null;

function database(): Promise<IDBDatabase> {
  opening ??= new Promise<IDBDatabase>((resolve, reject) => {
    if (typeof indexedDB === "undefined") {
      reject(new Error("This page has no IndexedDB, so boards cannot be kept."));
      return;
    }
    const request = indexedDB.open(kDatabase, 1);
    request.onupgradeneeded = () => request.result.createObjectStore(kStore);
    request.onsuccess = () => resolve(request.result);
    request.onerror = () => reject(request.error ?? new Error("IndexedDB did not open."));
  }).catch((error: unknown) => {
    // A failed open is tried again on the next use.
    opening = null;
    throw error;
  });
  return opening;
}

function run<T>(mode: IDBTransactionMode, work: (store: IDBObjectStore) => IDBRequest<T>): Promise<T> {
  return database().then(
    (db) =>
      new Promise<T>((resolve, reject) => {
        const tx = db.transaction(kStore, mode);
        const request = work(tx.objectStore(kStore));
        tx.oncomplete = () => resolve(request.result);
        tx.onerror = () => reject(tx.error ?? request.error ?? new Error("IndexedDB refused the change."));
        tx.onabort = () => reject(tx.error ?? new Error("IndexedDB refused the change."));
      }),
  );
}

export async function loadBoard(boardId: string): Promise<StoredBoard | null> {
  const value = await run("readonly", (store) => store.get(boardKey(boardId)) as IDBRequest<unknown>);
  if (typeof value !== "object" || value === null || !Array.isArray((value as StoredBoard).elements)) return null;
  const board = value as StoredBoard;
  return { elements: board.elements, files: board.files ?? {}, appState: board.appState ?? {} };
}

export function saveBoard(boardId: string, board: StoredBoard): Promise<void> {
  return run("readwrite", (store) => store.put(board, boardKey(boardId))).then(() => undefined);
}

// Drops a deleted board's drawing; a failure leaves a record no board names, which harms nothing.
export function forgetBoard(boardId: string): void {
  run("readwrite", (store) => store.delete(boardKey(boardId))).catch(() => {});
}

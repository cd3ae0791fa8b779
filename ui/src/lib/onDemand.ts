// A part of the UI that the build splits off into a chunk of its own, loaded
// with a dynamic import() the first time it is needed, so that the script
// every page start loads stays small. Uses while it loads share the one
// attempt; a failed attempt is forgotten, so a later use tries again.

export function onFirstUse<T>(name: string, load: () => Promise<T>): () => Promise<T> {
  let pending: Promise<T> | undefined;
  return () =>
    (pending ??= load().catch((cause: unknown) => {
      pending = undefined;
      throw new Error(`the ${name} did not load`, { cause });
    }));
}

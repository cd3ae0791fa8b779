// Loads a classic script of the app's own on first use and reads what it
// publishes on globalThis. A failed attempt removes its tag and is forgotten,
// so a later use tries again.

const loading = new Map<string, Promise<unknown>>();

export function loadScript<T>(src: string, name: string, published: () => T | undefined): Promise<T> {
  const ready = published();
  if (ready) return Promise.resolve(ready);
  let pending = loading.get(src) as Promise<T> | undefined;
  if (!pending) {
    pending = new Promise<T>((resolve, reject) => {
      const script = document.createElement("script");
      const fail = (message: string) => {
        loading.delete(src);
        script.remove();
        reject(new Error(message));
      };
      script.src = src;
      script.onload = () => {
        const value = published();
        if (value) resolve(value);
        else fail(`the ${name} script published no library`);
      };
      script.onerror = () => fail(`the ${name} script did not load`);
      document.head.append(script);
    });
    loading.set(src, pending);
  }
  return pending;
}

// Waiting with deadlines: every wait in the harness ends, with a message that says what it was for.

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export class TimeoutError extends Error {}

// Polls `probe` (sync or async) until it returns something other than undefined/false.
export async function waitFor(probe, { timeout = 10_000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await probe();
    if (value !== undefined && value !== false && value !== null) return value;
    if (Date.now() >= deadline) throw new TimeoutError(`timed out after ${timeout} ms waiting for ${what}`);
    await sleep(Math.min(interval, Math.max(0, deadline - Date.now())));
  }
}

// A list that grows over time (requests, pages, events) and can be waited on.
export class Feed {
  #items = [];
  #waiters = new Set();

  get items() {
    return this.#items;
  }

  push(item) {
    this.#items.push(item);
    for (const w of [...this.#waiters]) {
      if (w.match(item)) {
        this.#waiters.delete(w);
        clearTimeout(w.timer);
        w.resolve(item);
      }
    }
  }

  // The first item, already there or yet to come, at index `since` or later for which `match`
  // holds. `signal` (an AbortSignal) gives up the wait early.
  next(match, { since = 0, timeout = 10_000, what = 'item', signal } = {}) {
    const found = this.#items.slice(since).find(match);
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { match, resolve };
      const end = (error) => {
        this.#waiters.delete(w);
        clearTimeout(w.timer);
        reject(error);
      };
      w.timer = setTimeout(() => end(new TimeoutError(`timed out after ${timeout} ms waiting for ${what}`)), timeout);
      signal?.addEventListener('abort', () => end(new Error(`gave up waiting for ${what}`)), { once: true });
      this.#waiters.add(w);
    });
  }

  // Resolves true when no item matching `match` arrives (at index `since` or later) within `ms`.
  async none(match, { since = 0, ms = 1500 } = {}) {
    try {
      await this.next(match, { since, timeout: ms });
      return false;
    } catch (e) {
      if (e instanceof TimeoutError) return true;
      throw e;
    }
  }

  get length() {
    return this.#items.length;
  }
}

// The fake Kelmo service: HTTPS on 443 for the service host and every other mapped host (one
// certificate from the run's CA names them all), plain HTTP on 80, and more listeners on demand
// (http://localhost:PORT). It serves /api/auth/status, the probe page at /me and at every other
// unrouted path, and whatever routes a test registers (update manifests, packages, ...).
import fs from 'node:fs';
import http from 'node:http';
import https from 'node:https';

import { config } from './config.mjs';
import { PROBE_PREFIX, probeHtml } from './probe-page.mjs';
import { Feed, TimeoutError } from './wait.mjs';

const ACTION_TIMEOUT = 10_000;

function hostOf(req) {
  const raw = req.headers.host ?? '';
  const m = /^(\[[^\]]*\]|[^:]*)(?::(\d+))?$/.exec(raw);
  return (m ? m[1] : raw).toLowerCase();
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', () => resolve(Buffer.concat(chunks)));
    req.on('error', reject);
  });
}

// Matches a request against `{method, host, path}`; path is a string (exact) or a RegExp.
function matches(route, method, host, path) {
  if (route.method !== '*' && route.method !== method) return false;
  if (route.host && route.host !== host) return false;
  return typeof route.path === 'string' ? route.path === path : route.path.test(path);
}

// A predicate from a function, or from an object whose fields must all be equal.
function matcher(match) {
  return typeof match === 'function' ? match : (item) => Object.entries(match).every(([k, v]) => item[k] === v);
}

function describeMatch(match) {
  return typeof match === 'function' ? '' : JSON.stringify(match);
}

// Writes a plain response description: {status, headers, body | json}.
function send(res, { status = 200, headers = {}, body, json } = {}) {
  if (json !== undefined) {
    body = JSON.stringify(json);
    headers = { 'content-type': 'application/json', ...headers };
  }
  res.writeHead(status, { 'cache-control': 'no-store', ...headers });
  res.end(body ?? '');
}

// One load of the probe page (a document in a window or a frame), as its hello reported it.
export class Page {
  constructor(service, hello) {
    this.service = service;
    this.load = hello.load;
    this.href = hello.href;
    this.url = new URL(hello.href);
    this.host = this.url.hostname;
    this.path = this.url.pathname;
    this.top = hello.top;
    this.referrer = hello.referrer;
    this.historyLength = hello.historyLength;
    // window.__KELMO_DESKTOP__ and window.__KELMO_IPC__ as the page's first script saw them.
    this.atHead = hello.atHead;
    this.events = new Feed(); // {name, detail, desktop, time, seq}: in arrival order; seq is the page's
    this.fired = new Feed(); // armed clicks that fired: {id, opened}
    this.errors = []; // uncaught page errors
    this.gone = false; // pagehide seen
    this.pending = new Map();
    this.queue = [];
    this.channel = null;
    this.nextId = 0;
  }

  // Sends an action to the page; resolves with its value or rejects with the page's error text.
  send(action, args = {}, { timeout = ACTION_TIMEOUT } = {}) {
    const id = ++this.nextId;
    const message = { id, action, args };
    return new Promise((resolve, reject) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        reject(new TimeoutError(`page ${this.href} (${this.load}) gave no answer to ${action} within ${timeout} ms`));
      }, timeout);
      this.pending.set(id, { resolve, reject, timer });
      if (this.channel) this.#write(message);
      else this.queue.push(message);
    });
  }

  attach(res) {
    this.channel = res;
    for (const m of this.queue.splice(0)) this.#write(m);
  }

  detach(res) {
    if (this.channel === res) this.channel = null;
  }

  #write(message) {
    this.channel.write(`data: ${JSON.stringify(message)}\n\n`);
  }

  settle(report) {
    const p = this.pending.get(report.id);
    if (!p) return;
    this.pending.delete(report.id);
    clearTimeout(p.timer);
    if (report.ok) p.resolve(report.value);
    else p.reject(new Error(`page ${this.href}: ${report.error}`));
  }

  ping(opts) {
    return this.send('ping', {}, opts);
  }

  // True when the page still answers within `timeout` ms (it was not navigated away).
  async alive({ timeout = 3000 } = {}) {
    try {
      const { load } = await this.ping({ timeout });
      return load === this.load;
    } catch (e) {
      if (e instanceof TimeoutError) return false;
      throw e;
    }
  }

  // Runs `code` as the body of an async function in the page; resolves with its JSON result.
  eval(code, opts) {
    return this.send('eval', { code }, opts);
  }

  // window.__KELMO_IPC__.invoke(command, args) in the page. Resolves with {ok: true, value} or
  // {ok: false, error} (the rejection's text), or {ok: false, absent: true} without the function.
  invoke(command, args, opts) {
    return this.send('invoke', { command, args }, opts);
  }

  // window.__KELMO_DESKTOP__ and window.__KELMO_IPC__ as they are now.
  snapshot(opts) {
    return this.send('snapshot', {}, opts);
  }

  navigate(url) {
    return this.send('navigate', { url });
  }

  replace(url) {
    return this.send('replace', { url });
  }

  back() {
    return this.send('back');
  }

  // Reloads and resolves with the new load of the same URL.
  async reload({ timeout = 15_000 } = {}) {
    const since = this.service.pages.length;
    await this.send('reload');
    return this.service.waitForPage((p) => p.href === this.href && p.top === this.top, { since, timeout });
  }

  // window.open from script, outside any user gesture; resolves with {opened}.
  open(url, { target, features } = {}) {
    return this.send('open', { url, target, features });
  }

  // A script click on a link to `url` (target `_blank` unless given), outside any user gesture.
  click(url, { target = '_blank' } = {}) {
    return this.send('click', { url, target });
  }

  // Covers the page with a button whose next real click opens `url` inside that user gesture, by
  // window.open (`via: 'open'`) or a link click (`via: 'link'`). Returns the id that `fired` reports.
  async arm(url, { via = 'open', target, features } = {}) {
    const id = `arm-${this.nextId + 1}`;
    await this.send('arm', { id, url, via, target, features });
    return id;
  }

  // Adds an iframe showing `url` and resolves with that frame's probe load.
  async iframe(url, { timeout = 15_000 } = {}) {
    const since = this.service.pages.length;
    await this.send('iframe', { url });
    return this.service.waitForPage((p) => !p.top && p.href === url, { since, timeout });
  }

  waitForEvent(name, { match = () => true, since = 0, timeout = 10_000 } = {}) {
    return this.events.next((e) => e.name === name && match(e), { since, timeout, what: `page event ${name}` });
  }
}

export class FakeService {
  constructor() {
    this.routes = [];
    this.requests = new Feed(); // {method, scheme, host, port, path, url, headers, body, time}
    this.pages = new Feed(); // Page, in the order their hellos arrived
    this.byLoad = new Map();
    this.servers = [];
    this.channels = new Set();
    this.earlyChannels = new Map(); // load id -> channel that came before the load's hello
    this.loads = 0;
    this.authStatus = { status: 200, json: { authenticated: false } };
  }

  // Starts the HTTPS listener on `httpsPort` and the HTTP one on `httpPort` (null: none).
  static async start({ httpsPort = 443, httpPort = 80 } = {}) {
    const service = new FakeService();
    try {
      if (httpsPort !== null) await service.listenHttps(httpsPort);
      if (httpPort !== null) await service.listenHttp(httpPort);
    } catch (e) {
      await service.close();
      throw e;
    }
    return service;
  }

  async #listen(server, port, host) {
    server.on('request', (req, res) => this.#handle(req, res).catch((e) => {
      if (!res.headersSent) send(res, { status: 500, body: String(e.stack ?? e) });
      else res.destroy();
    }));
    await new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, host, () => {
        server.off('error', reject);
        resolve();
      });
    });
    this.servers.push(server);
    return server.address().port;
  }

  // Another HTTPS listener (port 0: a free one); resolves with its port.
  listenHttps(port = 0, host = '0.0.0.0') {
    const tls = config.tls;
    const server = https.createServer({ key: fs.readFileSync(tls.key), cert: fs.readFileSync(tls.cert) });
    return this.#listen(server, port, host);
  }

  // Another plain HTTP listener (port 0: a free one); resolves with its port.
  listenHttp(port = 0, host = '0.0.0.0') {
    return this.#listen(http.createServer(), port, host);
  }

  // Registers a route; `handler` is `async (req, res, ctx) => …` writing the response itself,
  // or a plain {status, headers, body | json} description. Later routes win. Returns a remover.
  route(method, path, handler, { host } = {}) {
    const route = { method: method.toUpperCase(), path, handler, host };
    this.routes.unshift(route);
    return () => {
      const i = this.routes.indexOf(route);
      if (i >= 0) this.routes.splice(i, 1);
    };
  }

  // https://host (the service host unless given), with `path` appended.
  origin(host = config.names.serviceHost, path = '') {
    return `https://${host}${path}`;
  }

  async #handle(req, res) {
    const scheme = req.socket.encrypted ? 'https' : 'http';
    const host = hostOf(req);
    const url = new URL(req.url, `${scheme}://${req.headers.host ?? 'unknown'}`);
    const path = url.pathname;
    const method = req.method;
    const body = await readBody(req);
    if (path.startsWith(PROBE_PREFIX)) return this.#probeRequest(req, res, path, url, body);

    this.requests.push({ method, scheme, host, port: req.socket.localPort, path, url: url.href,
      headers: req.headers, body, time: Date.now() });
    const route = this.routes.find((r) => matches(r, method, host, path));
    if (route) {
      if (typeof route.handler === 'function') return route.handler(req, res, { scheme, host, path, url, body });
      return send(res, route.handler);
    }
    if (path === '/api/auth/status') return send(res, this.authStatus);
    if (method === 'GET' || method === 'HEAD') {
      const load = `L${++this.loads}`;
      const html = probeHtml({ load, host, path });
      return send(res, { headers: { 'content-type': 'text/html; charset=utf-8' }, body: method === 'HEAD' ? '' : html });
    }
    return send(res, { status: 404, body: 'not found' });
  }

  #probeRequest(req, res, path, url, body) {
    if (path === `${PROBE_PREFIX}report` && req.method === 'POST') {
      send(res, { status: 204 });
      return this.#report(JSON.parse(body.toString('utf8')));
    }
    if (path === `${PROBE_PREFIX}channel`) {
      const loadId = url.searchParams.get('load');
      const page = this.byLoad.get(loadId);
      res.writeHead(200, { 'content-type': 'text/event-stream', 'cache-control': 'no-store' });
      res.write(': probe channel\n\n');
      this.channels.add(res);
      // The hello and the channel race; a channel that comes first is attached when the hello does.
      if (page) page.attach(res);
      else this.earlyChannels.set(loadId, res);
      res.on('close', () => {
        this.channels.delete(res);
        this.earlyChannels.delete(loadId);
        this.byLoad.get(loadId)?.detach(res);
      });
      return;
    }
    send(res, { status: 404 });
  }

  #report(message) {
    if (message.type === 'hello') {
      const page = new Page(this, message);
      this.byLoad.set(page.load, page);
      const early = this.earlyChannels.get(page.load);
      if (early) {
        this.earlyChannels.delete(page.load);
        page.attach(early);
      }
      this.pages.push(page);
      return;
    }
    const page = this.byLoad.get(message.load);
    if (!page) return;
    switch (message.type) {
      case 'event':
        page.events.push({ name: message.name, detail: message.detail, desktop: message.desktop, time: message.time,
          seq: message.seq });
        break;
      case 'result':
        page.settle(message);
        break;
      case 'fired':
        page.fired.push({ id: message.id, opened: message.opened });
        break;
      case 'pagehide':
        page.gone = true;
        break;
      case 'page-error':
        page.errors.push(message.message);
        break;
      default:
        break;
    }
  }

  // The first probe load (at index `since` or later) that `match` accepts: a function of the
  // Page, or an object of Page fields to compare ({host, path, href, top}).
  waitForPage(match = {}, { since = 0, timeout = 20_000 } = {}) {
    return this.pages.next(matcher(match), { since, timeout, what: `a probe page ${describeMatch(match)}` });
  }

  // The first request (at index `since` or later) that `match` accepts (function or field object).
  waitForRequest(match = {}, { since = 0, timeout = 20_000 } = {}) {
    return this.requests.next(matcher(match), { since, timeout, what: `a request ${describeMatch(match)}` });
  }

  // Requests and probe loads as text, for failure reports.
  describe() {
    const reqs = this.requests.items.map((r) => `${new Date(r.time).toISOString()} ${r.method} ${r.url}`);
    const pages = this.pages.items.map((p) => `${p.load} ${p.top ? 'top' : 'frame'} ${p.href} head=${JSON.stringify(p.atHead)}`);
    return `requests:\n${reqs.join('\n')}\nprobe loads:\n${pages.join('\n')}\n`;
  }

  async close() {
    for (const res of this.channels) res.end();
    for (const page of this.byLoad.values()) {
      for (const p of page.pending.values()) {
        clearTimeout(p.timer);
        p.reject(new Error('service closed'));
      }
      page.pending.clear();
    }
    await Promise.all(this.servers.map((s) => new Promise((resolve) => {
      s.close(() => resolve());
      s.closeAllConnections();
    })));
    this.servers = [];
  }
}

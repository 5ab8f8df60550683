// The probe page the fake service serves at /me and every other unrouted path. Its first inline
// script in <head> records window.__KELMO_DESKTOP__ before anything else of the page runs, then
// reports to the service (POST /__probe/report on its own origin), listens for the desktop's page
// events and takes actions from the harness over an event stream (/__probe/channel).

export const PROBE_PREFIX = '/__probe/';

// The page events the native side dispatches on window.
export const PAGE_EVENTS = [
  'kelmo-desktop-game',
  'kelmo-desktop-rpc',
  'kelmo-desktop-screen',
  'kelmo-desktop-update-check',
  'kelmo-desktop-update',
];

// Runs in the page. `LOAD` is replaced by the load's id before it is served.
function probe(LOAD, EVENTS) {
  function desktop() {
    try {
      var d = window.__KELMO_DESKTOP__;
      if (d === undefined) return { type: 'undefined' };
      if (d === null || typeof d !== 'object') return { type: typeof d, value: String(d) };
      return {
        type: 'object',
        plain: Object.getPrototypeOf(d) === Object.prototype,
        keys: Object.keys(d),
        value: JSON.parse(JSON.stringify(d)),
      };
    } catch (e) {
      return { type: 'error', error: String(e) };
    }
  }
  function ipc() {
    try {
      var i = window.__KELMO_IPC__;
      return { type: typeof i, invoke: i ? typeof i.invoke : 'undefined' };
    } catch (e) {
      return { type: 'error', error: String(e) };
    }
  }
  var atHead = { desktop: desktop(), ipc: ipc() };
  var seq = 0;
  function report(message) {
    message.load = LOAD;
    message.seq = ++seq;
    message.time = Date.now();
    var body;
    try {
      body = JSON.stringify(message);
    } catch (e) {
      body = JSON.stringify({ load: LOAD, seq: message.seq, type: 'unserialisable', what: message.type, error: String(e) });
    }
    return fetch('/__probe/report', { method: 'POST', body: body, keepalive: true, cache: 'no-store' }).catch(function () {});
  }
  EVENTS.forEach(function (name) {
    window.addEventListener(name, function (e) {
      report({ type: 'event', name: name, detail: e.detail === undefined ? null : e.detail, desktop: desktop() });
    });
  });
  window.addEventListener('error', function (e) {
    report({ type: 'page-error', message: String(e.message) });
  });
  window.addEventListener('pagehide', function () {
    report({ type: 'pagehide' });
  });

  function invoke(command, args) {
    var i = window.__KELMO_IPC__;
    if (!i || typeof i.invoke !== 'function') return Promise.resolve({ ok: false, absent: true });
    var answer;
    try {
      answer = i.invoke(command, args);
    } catch (e) {
      return Promise.resolve({ ok: false, threw: true, error: String(e) });
    }
    return Promise.resolve(answer).then(
      function (value) {
        return { ok: true, value: value === undefined ? null : value };
      },
      function (error) {
        return { ok: false, error: typeof error === 'string' ? error : String(error), errorType: typeof error };
      },
    );
  }

  function later(fn) {
    setTimeout(fn, 50);
    return null;
  }

  function linkTo(url, target) {
    var a = document.createElement('a');
    a.href = url;
    if (target) a.target = target;
    a.textContent = url;
    document.body.appendChild(a);
    return a;
  }

  var actions = {
    ping: function () {
      return { href: location.href, load: LOAD };
    },
    snapshot: function () {
      return { desktop: desktop(), ipc: ipc() };
    },
    eval: function (a) {
      return new Function('return (async () => {' + a.code + '\n})()')();
    },
    invoke: function (a) {
      return invoke(a.command, a.args);
    },
    navigate: function (a) {
      return later(function () { location.href = a.url; });
    },
    replace: function (a) {
      return later(function () { location.replace(a.url); });
    },
    reload: function () {
      return later(function () { location.reload(); });
    },
    back: function () {
      return later(function () { history.back(); });
    },
    open: function (a) {
      var w = window.open(a.url, a.target || '_blank', a.features || '');
      return { opened: w !== null && w !== undefined };
    },
    click: function (a) {
      var link = linkTo(a.url, a.target);
      later(function () { link.click(); });
      return null;
    },
    // The next real click anywhere in the page (the harness clicks the window) opens `url`
    // through window.open or a link click, inside that user gesture, as a user would.
    arm: function (a) {
      var cover = document.createElement('button');
      cover.textContent = 'click';
      cover.style.cssText = 'position:fixed;left:0;top:0;width:100vw;height:100vh;z-index:2147483647;opacity:0.8';
      cover.addEventListener('click', function () {
        cover.remove();
        var opened = null;
        if (a.via === 'link') linkTo(a.url, a.target || '_blank').click();
        else opened = window.open(a.url, a.target || '_blank', a.features || '');
        report({ type: 'fired', id: a.id, opened: opened !== null && opened !== undefined });
      });
      document.body.appendChild(cover);
      return null;
    },
    iframe: function (a) {
      var f = document.createElement('iframe');
      f.src = a.url;
      f.width = '400';
      f.height = '200';
      document.body.appendChild(f);
      return null;
    },
  };

  function perform(message) {
    var action = actions[message.action];
    var result;
    try {
      if (!action) throw new Error('unknown action ' + message.action);
      result = Promise.resolve(action(message.args || {}));
    } catch (e) {
      result = Promise.reject(e);
    }
    result.then(
      function (value) {
        report({ type: 'result', id: message.id, ok: true, value: value === undefined ? null : value });
      },
      function (error) {
        report({ type: 'result', id: message.id, ok: false, error: String(error && error.stack ? error.stack : error) });
      },
    );
  }

  var channel = new EventSource('/__probe/channel?load=' + encodeURIComponent(LOAD));
  channel.onmessage = function (e) {
    perform(JSON.parse(e.data));
  };

  report({
    type: 'hello',
    href: location.href,
    top: window.top === window,
    referrer: document.referrer,
    historyLength: history.length,
    atHead: atHead,
  });
}

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => `&#${c.charCodeAt(0)};`);
}

export function probeHtml({ load, host, path }) {
  const script = `(${probe.toString()})(${JSON.stringify(load)}, ${JSON.stringify(PAGE_EVENTS)});`;
  return `<!doctype html>
<html lang="en"><head><script>${script}</script>
<meta charset="utf-8"><title>probe ${escapeHtml(host)}${escapeHtml(path)}</title></head>
<body><h1>${escapeHtml(host)}${escapeHtml(path)}</h1><p>load ${escapeHtml(load)}</p></body></html>
`;
}

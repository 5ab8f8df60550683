#include "platform/ipc/page_scripts.hpp"

namespace kelmo::platform::ipc {

// A second run in one document returns early, as redefining the locked property would throw. fetch
// is bound at the start, so a later replacement of window.fetch has no effect here. An answer that
// is not JSON is passed on as plain text, and a status outside 200-299 rejects with the same
// parsed value.
std::string invoke_script() {
  return R"JS((function () {
  if (window.__KELMO_IPC__) return;
  var fetchFn = window.fetch.bind(window);
  function invoke(command, args) {
    var body;
    try { body = JSON.stringify(args === undefined ? {} : args); }
    catch (e) { return Promise.reject(String(e)); }
    var url = 'kelmo-ipc://localhost/' + encodeURIComponent(String(command)) +
      '?doc=' + encodeURIComponent(String(location.href));
    return fetchFn(url, {
      method: 'POST', body: body, cache: 'no-store', credentials: 'omit',
      headers: { 'Content-Type': 'text/plain' }
    }).then(function (response) {
      return response.text().then(function (text) {
        var value;
        try { value = JSON.parse(text); } catch (e) { value = text; }
        if (response.ok) return value;
        throw value;
      });
    }, function (e) { throw 'the command could not be sent: ' + String(e); });
  }
  Object.defineProperty(window, '__KELMO_IPC__', {
    value: Object.freeze({ invoke: invoke }), writable: false, configurable: false, enumerable: false
  });
})();)JS";
}

std::string link_click_script() {
  std::string script = R"JS((function () {
  if (window.__KELMO_LINKS__) return;
  Object.defineProperty(window, '__KELMO_LINKS__', { value: true });
  function targetOf(a) {
    if (a.target) return a.target;
    var base = document.querySelector('base[target]');
    return base ? base.target : '';
  }
  document.addEventListener('click', function (event) {
    if (event.defaultPrevented) return;
    var a = event.target && event.target.closest ? event.target.closest('a[href]') : null;
    if (!a) return;
    var primaryBlank = event.button === 0 && !event.metaKey && !event.altKey && targetOf(a) === '_blank';
    if (!(primaryBlank || event.ctrlKey || event.shiftKey)) return;
    var url;
    try { url = new URL(a.href, document.baseURI); } catch (e) { return; }
    if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
    event.preventDefault();
    if (window.__KELMO_IPC__) window.__KELMO_IPC__.invoke(OPEN_URL, { url: url.href }).catch(function () {});
  });
})();)JS";
  const std::string placeholder = "OPEN_URL";
  script.replace(script.find(placeholder), placeholder.size(), "'" + std::string(kOpenUrlCommand) + "'");
  return script;
}

}  // namespace kelmo::platform::ipc

// A tray host on the session bus: the StatusNotifierWatcher that tray icons (libayatana-appindicator)
// register with, plus a host's view of each item — its properties and its com.canonical.dbusmenu
// menu, whose items it can click as a desktop panel would.
import dbus from 'dbus-next';

import { Feed } from './wait.mjs';

const { Message, MessageType, Variant } = dbus;

const WATCHER = 'org.kde.StatusNotifierWatcher';
const WATCHER_PATH = '/StatusNotifierWatcher';
const ITEM_IFACE = 'org.kde.StatusNotifierItem';
const MENU_IFACE = 'com.canonical.dbusmenu';
const PROPS_IFACE = 'org.freedesktop.DBus.Properties';

const WATCHER_XML = `<!DOCTYPE node PUBLIC "-//freedesktop//DTD D-BUS Object Introspection 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/introspect.dtd">
<node>
  <interface name="${WATCHER}">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>`;

function plain(value) {
  if (value instanceof Variant) return plain(value.value);
  if (Array.isArray(value)) return value.map(plain);
  if (value && typeof value === 'object' && !Buffer.isBuffer(value)) {
    return Object.fromEntries(Object.entries(value).map(([k, v]) => [k, plain(v)]));
  }
  return value;
}

// One menu entry of dbusmenu's layout: {id, label, type, enabled, visible, children}.
function menuEntry([id, props, children]) {
  const p = plain(props);
  return {
    id,
    label: p.label ?? '',
    type: p.type ?? 'standard',
    enabled: p.enabled ?? true,
    visible: p.visible ?? true,
    properties: p,
    children: children.map((c) => menuEntry(plain(c))),
  };
}

// A registered tray item, as a host sees it.
export class TrayItem {
  constructor(host, service, path) {
    this.host = host;
    this.service = service; // unique bus name of the item's owner
    this.path = path;
  }

  #call(path, iface, member, signature = '', body = []) {
    return this.host.bus.call(new Message({ destination: this.service, path, interface: iface, member, signature, body }));
  }

  // The item's org.kde.StatusNotifierItem properties (Id, Title, Status, ToolTip, Menu, ...).
  async properties() {
    const reply = await this.#call(this.path, PROPS_IFACE, 'GetAll', 's', [ITEM_IFACE]);
    return plain(reply.body[0]);
  }

  async #menuPath() {
    const props = await this.properties();
    if (!props.Menu) throw new Error(`tray item ${this.service}${this.path} has no menu`);
    return props.Menu;
  }

  // The menu's top-level entries, in display order (separators included, type "separator").
  async menu() {
    const path = await this.#menuPath();
    const reply = await this.#call(path, MENU_IFACE, 'GetLayout', 'iias', [0, -1, []]);
    return menuEntry(plain(reply.body[1])).children;
  }

  // Clicks the entry whose label is `label` (a string, compared without mnemonic underscores) or
  // whose id is `label` (a number), as a panel does when the user picks it.
  async click(label) {
    const path = await this.#menuPath();
    const entries = await this.menu();
    const entry = entries.find((e) => (typeof label === 'number' ? e.id === label : e.label.replace(/_/g, '') === label));
    if (!entry) throw new Error(`tray menu has no entry ${label}: ${entries.map((e) => e.label).join(', ')}`);
    await this.#call(path, MENU_IFACE, 'AboutToShow', 'i', [0]).catch(() => {});
    await this.#call(path, MENU_IFACE, 'Event', 'isvu', [entry.id, 'clicked', new Variant('s', ''), 0]);
    return entry;
  }

  // A left click on the icon itself (StatusNotifierItem.Activate).
  activate(x = 0, y = 0) {
    return this.#call(this.path, ITEM_IFACE, 'Activate', 'ii', [x, y]);
  }
}

export class TrayHost {
  static async start(address) {
    const host = new TrayHost(address);
    await host.#register();
    return host;
  }

  constructor(address) {
    this.bus = dbus.sessionBus({ busAddress: address });
    this.bus.on('error', () => {}); // the bus goes away with the session
    this.items = new Feed(); // TrayItem, in registration order
    this.handler = (msg) => this.#onCall(msg);
  }

  async #register() {
    this.bus.addMethodHandler(this.handler);
    const reply = await this.bus.requestName(WATCHER, 0);
    if (reply !== 1) throw new Error(`could not own ${WATCHER} (reply ${reply})`);
    this.hostName = `org.kde.StatusNotifierHost-${process.pid}-1`;
    await this.bus.requestName(this.hostName, 0);
  }

  #properties() {
    return {
      RegisteredStatusNotifierItems: new Variant('as', this.items.items.map((i) => `${i.service}${i.path}`)),
      IsStatusNotifierHostRegistered: new Variant('b', true),
      ProtocolVersion: new Variant('i', 0),
    };
  }

  #signal(member, signature = '', body = []) {
    this.bus.send(new Message({ type: MessageType.SIGNAL, path: WATCHER_PATH, interface: WATCHER, member, signature, body }));
  }

  #onCall(msg) {
    if (msg.path !== WATCHER_PATH) return false;
    const reply = (signature = '', body = []) => this.bus.send(Message.newMethodReturn(msg, signature, body));
    if (msg.interface === 'org.freedesktop.DBus.Introspectable' && msg.member === 'Introspect') {
      reply('s', [WATCHER_XML]);
      return true;
    }
    if (msg.interface === PROPS_IFACE && msg.member === 'GetAll') {
      reply('a{sv}', [msg.body[0] === WATCHER ? this.#properties() : {}]);
      return true;
    }
    if (msg.interface === PROPS_IFACE && msg.member === 'Get') {
      const value = msg.body[0] === WATCHER ? this.#properties()[msg.body[1]] : undefined;
      if (!value) {
        this.bus.send(Message.newError(msg, 'org.freedesktop.DBus.Error.UnknownProperty', `no property ${msg.body[1]}`));
      } else {
        reply('v', [value]);
      }
      return true;
    }
    if ((msg.interface === WATCHER || !msg.interface) && msg.member === 'RegisterStatusNotifierItem') {
      const arg = msg.body[0];
      // An item names either its object path (on the caller's connection) or a bus name.
      const item = arg.startsWith('/') ? new TrayItem(this, msg.sender, arg) : new TrayItem(this, arg, '/StatusNotifierItem');
      reply();
      this.items.push(item);
      this.#signal('StatusNotifierItemRegistered', 's', [`${item.service}${item.path}`]);
      return true;
    }
    if ((msg.interface === WATCHER || !msg.interface) && msg.member === 'RegisterStatusNotifierHost') {
      reply();
      this.#signal('StatusNotifierHostRegistered');
      return true;
    }
    return false;
  }

  // The first item registered (at index `since` or later).
  waitForItem({ since = 0, timeout = 15_000 } = {}) {
    return this.items.next(() => true, { since, timeout, what: 'a tray item to register' });
  }

  async close() {
    this.bus.removeMethodHandler(this.handler);
    this.bus.disconnect();
  }
}

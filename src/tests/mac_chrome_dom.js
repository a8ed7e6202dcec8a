// Runs the title-bar script in a small fake DOM and checks its behaviour.
// Usage: node mac_chrome_dom.js <script file> <app host>
'use strict';
const assert = require('node:assert/strict');
const fs = require('node:fs');
const vm = require('node:vm');

const [scriptPath, appHost] = process.argv.slice(2);
const source = fs.readFileSync(scriptPath, 'utf8');

class HTMLElement {
  constructor(tagName, { attrs = {}, cursor = 'auto', vars = {}, editable = false } = {}) {
    this.tagName = tagName;
    this.attrs = attrs;
    this.cursor = cursor;
    this.vars = vars;
    this.isContentEditable = editable;
    this.dataset = {};
  }
  getAttribute(name) {
    return Object.prototype.hasOwnProperty.call(this.attrs, name) ? this.attrs[name] : null;
  }
}
// An SVG element or a text node: not an HTML element.
class OtherNode {
  constructor(tagName) {
    this.tagName = tagName;
  }
}

function page({ host = appHost, root = new HTMLElement('HTML'), bridge = true } = {}) {
  const listeners = [];
  const calls = [];
  const document = {
    documentElement: root,
    addEventListener(type, fn, capture) {
      listeners.push({ type, fn, capture });
    },
  };
  const sandbox = {
    HTMLElement,
    document,
    location: { hostname: host },
    getComputedStyle(el) {
      return {
        cursor: el.cursor,
        getPropertyValue(name) {
          return el.vars[name] === undefined ? '' : el.vars[name];
        },
      };
    },
  };
  sandbox.window = sandbox;
  if (bridge) {
    sandbox.__tolvaneIpc = {
      invoke(cmd, args) {
        calls.push(cmd);
        return Promise.reject(new Error('refused'));
      },
    };
  }
  const context = vm.createContext(sandbox);
  const run = () => vm.runInContext(source, context);
  run();
  const fire = (type, { button = 0, x = 100, y = 10, detail = 1, path } = {}) => {
    const event = {
      button,
      clientX: x,
      clientY: y,
      detail,
      defaultPrevented: false,
      composedPath: () => path || [new HTMLElement('DIV'), document.body || root, root, document, sandbox],
      preventDefault() {
        this.defaultPrevented = true;
      },
    };
    for (const l of listeners) if (l.type === type) l.fn(event);
    return event;
  };
  return { sandbox, document, root, listeners, calls, run, fire };
}

const cases = [];
const test = (name, fn) => cases.push({ name, fn });

test('marks the root element on the app host only', () => {
  const p = page();
  assert.equal(p.root.dataset.macChrome, 'overlay');
  assert.equal(p.sandbox.__tolvaneMacChrome, true);
  const other = page({ host: 'www.' + appHost });
  assert.equal(other.root.dataset.macChrome, undefined);
  assert.equal(other.listeners.length, 0);
  const upper = page({ host: appHost.toUpperCase() });
  assert.equal(upper.listeners.length, 0);
});

test('marks a root element that appears by DOMContentLoaded', () => {
  const p = page({ root: null });
  p.document.documentElement = new HTMLElement('HTML');
  assert.equal(p.document.documentElement.dataset.macChrome, undefined);
  p.fire('DOMContentLoaded');
  assert.equal(p.document.documentElement.dataset.macChrome, 'overlay');
});

test('registers its listeners once when injected twice', () => {
  const p = page();
  p.run();
  assert.deepEqual(p.listeners.map((l) => [l.type, l.capture]), [
    ['DOMContentLoaded', undefined],
    ['mousedown', true],
    ['mouseup', true],
  ]);
});

test('a single press in the default 28 px band drags', () => {
  const p = page();
  const inside = p.fire('mousedown', { y: 27 });
  assert.equal(inside.defaultPrevented, true);
  assert.deepEqual(p.calls, ['plugin:window|start_dragging']);
  const below = p.fire('mousedown', { y: 28 });
  assert.equal(below.defaultPrevented, false);
  assert.equal(p.calls.length, 1);
});

test('the band follows --mac-chrome-top', () => {
  const p = page({ root: new HTMLElement('HTML', { vars: { '--mac-chrome-top': '52px' } }) });
  p.fire('mousedown', { y: 51 });
  p.fire('mousedown', { y: 52 });
  assert.deepEqual(p.calls, ['plugin:window|start_dragging']);
});

test('presses on controls do nothing', () => {
  const controls = [
    new HTMLElement('BUTTON'),
    new HTMLElement('A'),
    new HTMLElement('INPUT'),
    new HTMLElement('IFRAME'),
    new HTMLElement('DIV', { attrs: { role: 'tab' } }),
    new HTMLElement('DIV', { attrs: { role: 'separator' } }),
    new HTMLElement('DIV', { attrs: { tabindex: '0' } }),
    new HTMLElement('DIV', { cursor: 'pointer' }),
    new HTMLElement('DIV', { cursor: 'col-resize' }),
    new HTMLElement('DIV', { editable: true }),
  ];
  for (const control of controls) {
    const p = page();
    // The control sits inside a shadow root: the composed path still reaches it first.
    const event = p.fire('mousedown', { y: 5, path: [new OtherNode('svg'), control, new HTMLElement('DIV'), p.root] });
    assert.equal(event.defaultPrevented, false, JSON.stringify(control));
    assert.deepEqual(p.calls, [], JSON.stringify(control));
  }
});

test('non-controls still drag', () => {
  const plain = [
    new HTMLElement('DIV', { attrs: { tabindex: '-1' } }),
    new HTMLElement('DIV', { attrs: { role: 'Tab' } }),
    new HTMLElement('DIV', { attrs: { role: 'banner' } }),
    new HTMLElement('DIV', { cursor: 'default' }),
    new OtherNode('BUTTON'),
  ];
  for (const element of plain) {
    const p = page();
    p.fire('mousedown', { y: 5, path: [element, p.root] });
    assert.deepEqual(p.calls, ['plugin:window|start_dragging'], JSON.stringify(element));
  }
});

test('a double click zooms on the second release if the mouse stayed', () => {
  const p = page();
  p.fire('mousedown', { detail: 1 });
  p.fire('mouseup', { detail: 1 });
  const second = p.fire('mousedown', { detail: 2 });
  assert.equal(second.defaultPrevented, false);
  p.fire('mouseup', { detail: 2 });
  assert.deepEqual(p.calls, ['plugin:window|start_dragging', 'plugin:window|internal_toggle_maximize']);
  // The third click of a triple click does nothing further.
  p.fire('mousedown', { detail: 3 });
  p.fire('mouseup', { detail: 3 });
  assert.equal(p.calls.length, 2);
  // The same release again finds nothing remembered.
  p.fire('mouseup', { detail: 2 });
  assert.equal(p.calls.length, 2);
});

test('a double click whose mouse moved does not zoom', () => {
  const p = page();
  p.fire('mousedown', { detail: 2, x: 100, y: 10 });
  p.fire('mouseup', { detail: 2, x: 101, y: 10 });
  assert.deepEqual(p.calls, []);
});

test('the secondary button does nothing', () => {
  const p = page();
  const event = p.fire('mousedown', { button: 2 });
  p.fire('mousedown', { button: 2, detail: 2 });
  p.fire('mouseup', { button: 2, detail: 2 });
  assert.equal(event.defaultPrevented, false);
  assert.deepEqual(p.calls, []);
});

test('without the command bridge nothing happens and nothing throws', () => {
  const p = page({ bridge: false });
  p.fire('mousedown', { y: 5 });
  p.fire('mousedown', { detail: 2 });
  p.fire('mouseup', { detail: 2 });
  assert.deepEqual(p.calls, []);
});

let failed = 0;
for (const { name, fn } of cases) {
  try {
    fn();
    console.log('ok   ' + name);
  } catch (e) {
    failed++;
    console.log('FAIL ' + name + '\n' + e.message);
  }
}
console.log(`${cases.length - failed} passed, ${failed} failed`);
// Exit after a turn of the event loop, so that an unhandled rejection of the bridge shows.
setTimeout(() => process.exit(failed ? 1 : 0), 0);

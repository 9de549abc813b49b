// The link-click scripts that the native shell adds to every page, run in a DOM.
import shellLinks from '../native/src/lib/permissions/page_scripts/shell_links.js?raw';
import openerLinks from '../native/src/lib/permissions/page_scripts/opener_links.js?raw';
import { installFakeBridge } from './test/fakeBridge';

type Click = { target?: string; href: string; init?: MouseEventInit; preventedByPage?: boolean; inner?: boolean };

let calls: ReturnType<typeof installFakeBridge>;

beforeAll(() => {
  // The scripts read the bridge only when a click happens, so it can be replaced per test.
  new Function(shellLinks)();
  new Function(openerLinks)();
  // Registered last: keeps jsdom from attempting navigation for clicks the scripts leave alone.
  window.addEventListener('click', (e) => e.preventDefault());
});

beforeEach(() => {
  calls = installFakeBridge({ 'plugin:shell|open': () => null, 'plugin:opener|open_url': () => null });
  document.body.innerHTML = '';
});

function click({ target, href, init = {}, preventedByPage = false, inner = false }: Click) {
  const a = document.createElement('a');
  a.href = href;
  if (target) a.target = target;
  const span = document.createElement('span');
  span.textContent = 'link';
  a.appendChild(span);
  document.body.appendChild(a);
  if (preventedByPage) a.addEventListener('click', (e) => e.preventDefault());
  (inner ? span : a).dispatchEvent(new MouseEvent('click', { bubbles: true, cancelable: true, button: 0, ...init }));
  return calls.map((c) => [c.cmd, c.args]);
}

describe('link clicks', () => {
  it.each<[string, Click, unknown[]]>([
    [
      'a _blank web link goes to the shell plug-in',
      { target: '_blank', href: 'https://example.com/a' },
      [['plugin:shell|open', { path: 'https://example.com/a' }]],
    ],
    [
      'a _blank mail link goes to the shell plug-in',
      { target: '_blank', href: 'mailto:a@b.c' },
      [['plugin:shell|open', { path: 'mailto:a@b.c' }]],
    ],
    [
      'a click inside a _blank link finds the link',
      { target: '_blank', href: 'tel:123', inner: true },
      [['plugin:shell|open', { path: 'tel:123' }]],
    ],
    ['a _blank file link stays in the page', { target: '_blank', href: 'file:///etc/passwd' }, []],
    [
      'a Control-click on a web link goes to the opener',
      { href: 'http://example.com/', init: { ctrlKey: true } },
      [['plugin:opener|open_url', { url: 'http://example.com/' }]],
    ],
    [
      'a Shift-click on a web link goes to the opener',
      { href: 'https://example.com/b', init: { shiftKey: true } },
      [['plugin:opener|open_url', { url: 'https://example.com/b' }]],
    ],
    ['a plain click on a web link stays in the page', { href: 'https://example.com/' }, []],
    ['a Control-click on a script link stays in the page', { href: 'javascript:void(0)', init: { ctrlKey: true } }, []],
    [
      'a click the page already handled is left alone',
      { href: 'https://example.com/', init: { ctrlKey: true }, preventedByPage: true },
      [],
    ],
    ['a middle-button click is left alone', { href: 'https://example.com/', init: { ctrlKey: true, button: 1 } }, []],
    ['a Meta-click is left alone', { href: 'https://example.com/', init: { ctrlKey: true, metaKey: true } }, []],
    ['an Alt-click is left alone', { href: 'https://example.com/', init: { shiftKey: true, altKey: true } }, []],
  ])('%s', (_name, c, expected) => {
    expect(click(c)).toEqual(expected);
  });
});

// Building the page's nodes and drawing them again in place. Text from outside the page (paths,
// detection names, rule metadata, error texts) only ever enters the page through these helpers,
// as text nodes, never as markup.

export const $ = (id) => document.getElementById(id);

// el('td', {className: 'num'}, 'text', node, [more]): strings become text nodes, null and false
// are left out, arrays are spread.
export function el(tag, props, ...children) {
  const node = document.createElement(tag);
  if (props) Object.assign(node, props);
  node.append(...flatten(children));
  return node;
}

function flatten(children) {
  return children.flat(Infinity).filter((child) => child !== null && child !== undefined && child !== false)
    .map((child) => (child instanceof Node ? child : String(child)));
}

export function fill(node, ...children) {
  node.replaceChildren(...flatten(children));
}

// Shows what could not be saved (a status's "unsaved" text) in `node`, or hides it when nothing.
export function showUnsaved(node, text) {
  node.hidden = !text;
  fill(node, text ? ['Not saved: ', text, '.'] : null);
}

export const code = (text) => el('code', null, text);

export const dim = (text) => el('span', {className: 'dim'}, text);
export const pink = (text) => el('span', {className: 'pink'}, text);
export const green = (text) => el('span', {className: 'green'}, text);
export const bold = (text) => el('b', null, text);

// A path's text in pieces that may wrap only after a separator ("/" or "\\") or at a space, never
// inside a word (not even at its hyphens); only a word too long for any line (over 40
// characters) may break.
export function breakable(path) {
  const word = (text) => (text.length > 40 || text.trim() === '' ? text : el('span', {className: 'seg'}, text));
  return String(path).split(/(?<=[/\\])/)
    .flatMap((part) => [part.split(/( +)/).filter((text) => text !== '').map(word), el('wbr')]);
}

export const pathCode = (path) => el('code', {className: 'path'}, breakable(path));

// Names a redrawn row, control or block by `key`, so that `redraw` keeps its element from one
// drawing to the next; a control of the same `group` takes the focus when its own key is gone.
export function keyed(node, key, group) {
  node.dataset.key = key;
  if (group !== undefined) node.dataset.group = group;
  return node;
}

// Makes `node` show `children` by updating what it shows in place: an element that is drawn again
// (the same tag and key, or for elements without a key, the same tag and class in the same order)
// keeps its node, and only what differs changes. A redraw that changes nothing touches nothing, so
// a press that spans a poll reaches its button, and the focus and a selection stay. Collapsible
// blocks keep the open state the user gave them; when the focused control goes, one of its
// `group` takes the focus.
export function redraw(node, ...children) {
  const active = node.contains(document.activeElement) ? document.activeElement : null;
  const focused = active ? active.closest('[data-key]') : null;
  const next = document.createDocumentFragment();
  next.append(...flatten(children));
  patchChildren(node, next);
  if (active === null || document.activeElement === active) return;
  let again = node.contains(active) ? active : null; // kept, but moved
  if (again === null && focused !== null) {
    const candidates = [...node.querySelectorAll('[data-key]')];
    again = candidates.find((candidate) => candidate.dataset.key === focused.dataset.key) ||
      candidates.find((candidate) => focused.dataset.group !== undefined &&
        candidate.dataset.group === focused.dataset.group && !candidate.disabled);
  }
  if (again) again.focus({preventScroll: true});
}

// What pairs an old node with a new one among siblings.
function matchKey(node) {
  if (node.nodeType !== Node.ELEMENT_NODE) return node.nodeName;
  return node.tagName + (node.dataset.key !== undefined ? '#' + node.dataset.key : '.' + node.className);
}

// Gives `current` the children of `next`, reusing each old child that pairs with a new one (in
// order, so repeated keys pair one by one); old children left over are removed before the rest
// is placed, so a kept child moves only when the order changed.
function patchChildren(current, next) {
  const spare = new Map();
  for (const child of current.childNodes) {
    const key = matchKey(child);
    if (!spare.has(key)) spare.set(key, []);
    spare.get(key).push(child);
  }
  const wanted = [...next.childNodes].map((child) => {
    const old = spare.get(matchKey(child));
    if (!old || !old.length) return child;
    const kept = old.shift();
    patchNode(kept, child);
    return kept;
  });
  for (const old of spare.values()) for (const child of old) child.remove();
  wanted.forEach((child, index) => {
    if (current.childNodes[index] !== child) current.insertBefore(child, current.childNodes[index] || null);
  });
}

function patchNode(current, next) {
  if (current.nodeType !== Node.ELEMENT_NODE) {
    if (current.data !== next.data) current.data = next.data;
    return;
  }
  const own = (name) => name === 'open' && current.tagName === 'DETAILS'; // the user's, not ours
  for (const name of current.getAttributeNames()) {
    if (!own(name) && !next.hasAttribute(name)) current.removeAttribute(name);
  }
  for (const name of next.getAttributeNames()) {
    if (!own(name) && current.getAttribute(name) !== next.getAttribute(name)) current.setAttribute(name, next.getAttribute(name));
  }
  current.onclick = next.onclick;
  patchChildren(current, next);
}

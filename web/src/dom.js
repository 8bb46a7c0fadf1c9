// A small element builder: h('button', {onclick}, 'Start').
export function h(tag, attrs = {}, ...children) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs || {})) {
    if (v === undefined || v === null || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'dataset') Object.assign(el.dataset, v);
    else el.setAttribute(k, v === true ? '' : String(v));
  }
  for (const c of children.flat()) {
    if (c === undefined || c === null || c === false) continue;
    el.append(c instanceof Node ? c : document.createTextNode(String(c)));
  }
  return el;
}

export function table(heads, rows, attrs = {}) {
  return h('table', attrs, h('thead', {}, h('tr', {}, heads.map((x) => h('th', {}, x)))),
    h('tbody', {}, rows));
}

// A line that tells what a long operation is doing, then how it ended.
export function progress(parent) {
  const line = h('p', { class: 'progress', role: 'status' });
  parent.append(line);
  return {
    busy(text) { line.className = 'progress busy'; line.textContent = text; },
    done(text) { line.className = 'progress done'; line.textContent = text; },
    failed(text) { line.className = 'progress error'; line.textContent = text; },
  };
}

export function errorText(e) {
  return e && e.message ? e.message : String(e);
}

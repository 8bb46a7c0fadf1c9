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

// Asks before an action that changes or destroys something: a modal dialog
// naming what will happen; resolves true only on the confirming button.
export function confirmAction(title, what, verb, { danger = false } = {}) {
  return new Promise((resolve) => {
    const dialog = h('dialog', { class: 'confirm', 'aria-label': title },
      h('h2', {}, title), h('p', {}, what));
    const finish = (answer) => { dialog.close(); dialog.remove(); resolve(answer); };
    dialog.append(h('p', { class: 'buttons' },
      h('button', { type: 'button', class: danger ? 'danger' : 'primary', onclick: () => finish(true) }, verb),
      ' ', h('button', { type: 'button', onclick: () => finish(false) }, 'Cancel')));
    dialog.addEventListener('cancel', (e) => { e.preventDefault(); finish(false); });
    document.body.append(dialog);
    dialog.showModal();
  });
}

// Tables sort by any column: a click on its head, again for the reverse.
export function sortable(tableEl) {
  const heads = [...tableEl.querySelectorAll('thead th')];
  heads.forEach((th, i) => {
    if (!th.textContent) return;
    th.classList.add('sorts');
    th.addEventListener('click', () => {
      const down = th.dataset.sort !== 'up';
      heads.forEach((x) => delete x.dataset.sort);
      th.dataset.sort = down ? 'up' : 'down';
      const body = tableEl.tBodies[0];
      const key = (tr) => (tr.cells[i] ? tr.cells[i].dataset.value ?? tr.cells[i].textContent : '');
      const rows = [...body.rows].sort((a, b) => {
        const x = key(a); const y = key(b);
        const nx = Number(x); const ny = Number(y);
        const c = x !== '' && y !== '' && !Number.isNaN(nx) && !Number.isNaN(ny) ? nx - ny : x.localeCompare(y, undefined, { numeric: true });
        return down ? c : -c;
      });
      body.append(...rows);
    });
  });
  return tableEl;
}

// The sort the administrator chose on a table drawn before (none: the
// table's own order), given to the table that replaces it.
export function keepSort(before, after) {
  const sorted = before && before.querySelector('th[data-sort]');
  const th = sorted && after && [...after.querySelectorAll('th')].find((x) => x.textContent === sorted.textContent);
  if (!th) return;
  if (sorted.dataset.sort === 'down') th.dataset.sort = 'up'; else delete th.dataset.sort;
  th.click();
}

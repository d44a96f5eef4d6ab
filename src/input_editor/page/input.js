'use strict';
(function () {
  var state = { source: 'ssh', fields: [], session: null, key: null };
  var $ = function (id) { return document.getElementById(id); };
  var form = $('fields'), save = $('save'), message = $('message');
  var dialog = $('dialog'), list = $('list'), up = $('up'), where = $('location');

  function el(tag, cls, text) {
    var e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text !== undefined) e.textContent = text;
    return e;
  }

  function getJson(url, options) {
    return fetch(url, Object.assign({ credentials: 'same-origin' }, options || {})).then(function (r) { return r.json(); });
  }

  // What a number control can show without losing it: the browser's own number syntax.
  var NUMBER = /^-?(\d+(\.\d*)?|\.\d+)([eE][-+]?\d+)?$/;
  function fitsNumber(v) { return v === '' || (NUMBER.test(v) && isFinite(Number(v))); }

  function control(field) {
    var c;
    if (field.read_only) {
      c = el('input');
      c.type = 'text';
      c.readOnly = true;
    } else if (field.type === 'bool') {
      c = el('select');
      ['true', 'false'].forEach(function (v) {
        var o = el('option', null, v);
        o.value = v;
        c.appendChild(o);
      });
      c.value = field.value === 'false' ? 'false' : 'true';
    } else if ((field.type === 'int' || field.type === 'float') && fitsNumber(field.value)) {
      c = el('input');
      c.type = 'number';
      if (field.type === 'float') c.step = 'any';
    } else {
      c = el('input');
      c.type = 'text';
    }
    if (field.type !== 'bool' || field.read_only) c.value = field.value;
    c.dataset.key = field.key;
    c.id = 'field-' + form.childElementCount;
    return c;
  }

  function row(field) {
    var r = el('div', 'row');
    var c = control(field);
    var label = el('label');
    label.htmlFor = c.id;
    if (field.required) label.appendChild(el('span', 'req', '* '));
    label.appendChild(document.createTextNode(field.key));
    r.appendChild(label);
    r.appendChild(c);
    var cell = el('div');
    if (field.is_file && !field.read_only) {
      var b = el('button', null, 'Browse…');
      b.type = 'button';
      b.addEventListener('click', function () { openDialog(field.key); });
      cell.appendChild(b);
    }
    r.appendChild(cell);
    if (field.description) r.appendChild(el('div', 'desc', field.description));
    if (field.read_only) r.appendChild(el('div', 'fixed', 'Not a single-line value: edit it in config.yaml itself.'));
    return r;
  }

  function showMessage(text, kind) {
    message.textContent = text;
    message.className = 'message' + (kind ? ' ' + kind : '');
  }

  function formatSize(n) {
    if (typeof n !== 'number') return '';
    var units = ['B', 'KB', 'MB', 'GB', 'TB'], i = 0;
    while (n >= 1024 && i < units.length - 1) { n /= 1024; i++; }
    return (n < 10 && i > 0 ? n.toFixed(1) : String(Math.round(n))) + units[i];
  }

  function item(kind, name, extra, onClick) {
    var li = el('li', 'entry');
    li.appendChild(el('span', 'icon ' + kind));
    li.appendChild(el('span', 'name', name));
    if (extra) li.appendChild(el('span', 'size', extra));
    li.addEventListener('click', onClick);
    return li;
  }

  function listPath(path) {
    list.replaceChildren(el('li', null, 'Loading…'));
    getJson('/api/input/browse?path=' + encodeURIComponent(path)).then(function (d) {
      if (!d.ok) {
        list.replaceChildren(el('li', null, 'Error: ' + d.error));
        return;
      }
      where.textContent = (state.source === 's3' ? 's3://' : '') + d.cwd;
      where.title = where.textContent;
      up.disabled = d.parent === null;
      up.onclick = d.parent === null ? null : function () { listPath(d.parent); };
      var items = [];
      d.folders.forEach(function (f) { items.push(item('folder', f.name, '', function () { listPath(f.path); })); });
      d.files.forEach(function (f) { items.push(item('file', f.name, formatSize(f.size), function () { pick(f.path); })); });
      if (!items.length) items.push(el('li', null, 'Empty.'));
      list.replaceChildren.apply(list, items);
    }).catch(function () {});
  }

  function openDialog(key) {
    state.key = key;
    where.textContent = '';
    dialog.hidden = false;
    listPath('');
  }

  function closeDialog() {
    dialog.hidden = true;
    state.key = null;
  }

  function pick(path) {
    form.querySelectorAll('[data-key]').forEach(function (c) {
      if (c.dataset.key === state.key) c.value = path;
    });
    closeDialog();
  }

  function firstField(key) {
    for (var i = 0; i < state.fields.length; i++) if (state.fields[i].key === key) return state.fields[i];
    return null;
  }

  function doSave() {
    save.disabled = true;
    showMessage('Preparing input…', '');
    var fields = [];
    form.querySelectorAll('[data-key]').forEach(function (c) {
      var f = firstField(c.dataset.key);
      if (f && f.read_only) return;
      fields.push({ key: c.dataset.key, value: String(c.value), is_file: f ? !!f.is_file : false, type: f && f.type ? f.type : 'string' });
    });
    getJson('/api/input/save', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ fields: fields, session: state.session }),
    }).then(function (d) {
      if (d.ok) {
        showMessage('Saved. You can close this tab.', 'ok');
      } else {
        showMessage('Error: ' + d.error, 'error');
        save.disabled = false;
      }
    }).catch(function () {});
  }

  $('close').addEventListener('click', closeDialog);
  save.addEventListener('click', doSave);

  getJson('/api/input/config').then(function (d) {
    if (!d.ok) {
      $('subtitle').textContent = 'Error: ' + d.error;
      return;
    }
    state.source = d.source;
    state.fields = d.fields;
    state.session = d.session;
    d.fields.forEach(function (f) { form.appendChild(row(f)); });
    save.disabled = false;
  }).catch(function () {});
})();

/*
 * Holds the admin portal's page and script as static strings. The HTML asks for its script at
 * /admin/admin.js. The script sends the typed secret as a bearer token on every JSON call and
 * rebuilds the business list from the server's answer after each change.
 */
#include "testbed/admin_page.h"

namespace tr::testbed {

// The static local is built once, on the first call, and lives for the rest of the program, so the
// returned reference stays valid.
const std::string& adminPageHTML() {
  static const std::string page = R"HTML(<!doctype html>
<html lang="en">
<head>
<meta charset="utf-8">
<title>Test portal</title>
<style>
  body { font: 15px/1.4 system-ui, sans-serif; margin: 2em auto; max-width: 60em; padding: 0 1em; color: #222; }
  section { border: 1px solid #ccc; border-radius: 6px; padding: 0.8em 1em; margin: 1em 0; }
  table { border-collapse: collapse; width: 100%; margin: 0.5em 0; }
  th, td { text-align: left; padding: 0.2em 0.5em; border-bottom: 1px solid #eee; }
  input, select, button { font: inherit; margin: 0.1em 0.2em; }
  .code { font: bold 1.2em monospace; background: #ffd; padding: 0.1em 0.4em; }
  #status { color: #a00; min-height: 1.4em; }
</style>
</head>
<body>
<h1>Test portal</h1>
<p>
  <label>Admin secret <input id="secret" type="password" autocomplete="off"></label>
  <button id="load">Show businesses</button>
</p>
<p id="status"></p>
<section>
  <h2>New business</h2>
  <label>Business ID <input id="newId" placeholder="made up when empty"></label>
  <label>Name <input id="newName"></label>
  <button id="create">Create</button>
</section>
<div id="businesses"></div>
<script src="/admin/admin.js"></script>
</body>
</html>
)HTML";
  return page;
}

const std::string& adminPageJS() {
  // api() throws the server's "error" member or, without one, the status, and every caller shows
  // that text in the status line. A site's state reads "waiting for a device" until it has joined;
  // after that it is online when the machine at the same index in config.machines is online,
  // "switched off" when paused, and otherwise offline. Ports are split on commas and spaces and
  // turned into numbers. issue() reloads first and then prepends the code, so the rebuild does not
  // wipe it. el() sets textContent, so names from the server show as text, not markup.
  static const std::string js = R"JS('use strict';
const $ = (id) => document.getElementById(id);
let secret = '';

function el(tag, text, attrs) {
  const e = document.createElement(tag);
  if (text !== undefined && text !== null) e.textContent = String(text);
  Object.assign(e, attrs || {});
  return e;
}

async function api(method, path, body) {
  const res = await fetch(path, {
    method,
    headers: { 'Authorization': 'Bearer ' + secret, 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  const data = await res.json().catch(() => ({}));
  if (!res.ok) throw new Error(data.error || ('the portal answered ' + res.status));
  return data;
}

function say(text) { $('status').textContent = text || ''; }

function siteRow(b, s, machine) {
  const tr = el('tr');
  const state = !s.joined ? 'waiting for a device' : machine && machine.online ? 'online' : s.paused ? 'switched off' : 'offline';
  for (const v of [s.siteId, s.name, s.role, s.deviceName || '', s.ip || '', state, s.lastHeartbeat || ''])
    tr.append(el('td', v));
  const td = el('td');
  const code = el('button', 'New code');
  code.disabled = s.joined;
  code.onclick = () => issue(b.businessId, { siteId: s.siteId });
  const remove = el('button', 'Remove');
  remove.onclick = async () => {
    if (!confirm('Remove ' + s.name + ' from ' + b.name + '?')) return;
    try { await api('POST', '/admin/api/sites/' + s.siteId + '/remove'); await load(); } catch (e) { say(e.message); }
  };
  td.append(code, remove);
  tr.append(td);
  return tr;
}

function businessView(b) {
  const sec = el('section');
  sec.append(el('h2', b.name + ' (' + b.businessId + ')'));
  const table = el('table');
  const head = el('tr');
  for (const h of ['Site', 'Name', 'Role', 'Device', 'Address', 'State', 'Last heartbeat', '']) head.append(el('th', h));
  table.append(head);
  b.sites.forEach((s, i) => table.append(siteRow(b, s, (b.config.machines || [])[i])));
  sec.append(table);

  const ports = el('input', null, { value: (b.config.ports || []).join(', '), size: 20 });
  const save = el('button', 'Save ports');
  save.onclick = async () => {
    const list = ports.value.split(/[\s,]+/).filter(Boolean).map(Number);
    try { await api('POST', '/admin/api/businesses/' + encodeURIComponent(b.businessId) + '/config', { ports: list }); await load(); }
    catch (e) { say(e.message); }
  };
  const p1 = el('p');
  p1.append(el('span', 'Ports of the main server: '), ports, save);

  const name = el('input', null, { placeholder: 'site name' });
  const role = el('select');
  for (const r of ['branch', 'server']) role.append(el('option', r, { value: r }));
  const add = el('button', 'New device code');
  add.onclick = () => issue(b.businessId, { siteName: name.value, role: role.value });
  const p2 = el('p');
  p2.append(el('span', 'Add a device: '), name, role, add);
  sec.append(p1, p2);
  return sec;
}

async function issue(businessId, body) {
  try {
    const r = await api('POST', '/admin/api/businesses/' + encodeURIComponent(businessId) + '/codes', body);
    await load();
    const p = el('p');
    p.append(el('span', 'Device code for site ' + r.siteId + ' of ' + businessId + ': '), el('span', r.code, { className: 'code' }));
    $('businesses').prepend(p);
  } catch (e) { say(e.message); }
}

async function load() {
  secret = $('secret').value;
  try {
    const data = await api('GET', '/admin/api/businesses');
    say('');
    const list = $('businesses');
    list.replaceChildren(...data.businesses.map(businessView));
    if (!data.businesses.length) list.append(el('p', 'No business yet.'));
  } catch (e) { say(e.message); }
}

$('load').onclick = load;
$('create').onclick = async () => {
  secret = $('secret').value;
  try {
    await api('POST', '/admin/api/businesses', { businessId: $('newId').value, name: $('newName').value });
    $('newId').value = ''; $('newName').value = '';
    await load();
  } catch (e) { say(e.message); }
};
)JS";
  // Same lifetime as the page string: made once, then shared by every caller.
  return js;
}

}  // namespace tr::testbed

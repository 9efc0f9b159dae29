// The window's script: shows this computer's businesses from the desktop's
// snapshot and turns every click into one bridge call followed by a fresh
// snapshot. It keeps nothing but what is on screen and a few remembered
// choices (open rows, pending questions).

const ui = {
  state: null,          // last snapshot; nothing renders until one arrives
  mode: 'auto',         // 'join' once the user asks for the join form
  joinError: '',
  deviceName: '',       // proposed or last typed device name for joining
  confirmLeave: '',     // membership whose leave button awaits its second click
  confirmOff: '',       // main-server membership awaiting "Switch off", or '*' for all
  openDetails: new Set(),
  openRows: new Set(),
  closedRows: new Set(),
  viewKey: '',          // key of the view on screen (see render)
  launchAtLogin: false, // last answer, so rebuilt lists don't flicker the box
};

// Actions still running, by the data-key of the control that started them,
// with their busy label ('' only disables). Views are rebuilt while actions
// run, so rebuilt controls pick their busy look up from here.
const pending = new Map();
const saved = new WeakMap();
let bridge;
let toastTimer;

const $ = (id) => document.getElementById(id);

function h(tag, props, ...kids) {
  const el = document.createElement(tag);
  for (const [k, v] of Object.entries(props || {})) {
    if (v == null || v === false) continue;
    if (k.startsWith('on')) el.addEventListener(k.slice(2), v);
    else if (k === 'class') el.className = v;
    else if (['disabled', 'hidden', 'checked', 'value', 'open', 'maxLength'].includes(k)) el[k] = v;
    else el.setAttribute(k, v === true ? '' : v);
  }
  el.append(...kids.flat(Infinity).filter((k) => k != null && k !== false));
  return el;
}

function button(label, { key, cls = '', type = 'button', disabled = false, onclick } = {}) {
  return h('button', { type, class: cls ? 'btn ' + cls : 'btn', 'data-key': key, disabled, onclick }, label);
}

const spinner = () => h('span', { class: 'spinner', 'aria-hidden': 'true' });
const keyOf = (el) => (el && el.closest ? el.closest('[data-key]')?.dataset.key : undefined);
const byKey = (key, root = document) => root.querySelectorAll(`[data-key="${CSS.escape(key)}"]`);

function errText(e) {
  const msg = e && typeof e === 'object' && 'message' in e ? e.message : e;
  return String(msg ?? '').replace(/^Error:\s*/, '');
}

function toast(text) {
  const el = $('toast');
  el.textContent = text;
  el.hidden = false;
  clearTimeout(toastTimer);
  toastTimer = setTimeout(() => { el.hidden = true; }, 7000);
}

function markBusy(el, label) {
  if (saved.has(el)) return;
  saved.set(el, { kids: [...el.childNodes], disabled: el.disabled });
  el.disabled = true;
  el.setAttribute('aria-busy', 'true');
  if (label) el.replaceChildren(spinner(), h('span', { class: 'busy-label' }, label));
}

function unmarkBusy(el) {
  const s = saved.get(el);
  if (!s) return;
  saved.delete(el);
  el.disabled = s.disabled;
  el.removeAttribute('aria-busy');
  if (el.querySelector('.spinner')) el.replaceChildren(...s.kids);
}

// Runs fn with the control `key` busy. A disabled control drops keyboard
// focus, so focus goes back to it afterwards if nothing else took it.
async function act(key, label, fn) {
  const hadFocus = keyOf(document.activeElement) === key;
  pending.set(key, label);
  byKey(key).forEach((el) => markBusy(el, label));
  try {
    return await fn();
  } finally {
    pending.delete(key);
    byKey(key).forEach(unmarkBusy);
    const [el] = byKey(key);
    const lost = !document.activeElement || document.activeElement === document.body;
    if (hadFocus && lost && el && !el.disabled) el.focus({ preventScroll: true });
  }
}

async function refresh(force) {
  try {
    ui.state = await bridge.call('State');
    render(force);
  } catch (e) {
    toast(errText(e));
  }
}

// One bridge call from a button, its error as a toast, then a fresh snapshot.
function run(key, label, method, ...args) {
  return act(key, label, async () => {
    try {
      await bridge.call(method, ...args);
    } catch (e) {
      toast(errText(e));
    }
    await refresh(true);
  });
}

const memberships = () => (ui.state && ui.state.service && ui.state.service.memberships) || [];

function render(force) {
  const s = ui.state;
  if (!s) return;
  document.documentElement.classList.toggle('mac', s.platform === 'darwin');
  $('device-name').textContent = '';
  const ms = memberships();
  const none = ms.length === 0;
  let key;
  let build;
  if (s.serviceRunning && s.serviceOutdated && none && ui.mode !== 'join') {
    key = 'update:' + (s.busy || '');
    build = updateServiceView;
  } else if (ui.mode === 'join' || (s.serviceRunning && none) || (!s.serviceRunning && s.platform === 'darwin')) {
    key = 'join:' + none;
    build = () => joinView(none);
  } else if (!s.serviceRunning) {
    key = 'down:' + (s.busy || '');
    build = serviceDownView;
  } else {
    key = 'list';
    build = () => listView(ms);
  }
  // Re-rendering the same form would wipe what someone is typing.
  if (key !== 'list' && !force && key === ui.viewKey) return;
  const changed = key !== ui.viewKey;
  show(key, build());
  if (key.startsWith('join:') && (changed || force)) $('join-business').focus();
}

function show(key, node) {
  const view = $('view');
  const focusKey = view.contains(document.activeElement) ? keyOf(document.activeElement) : undefined;
  const top = view.scrollTop;
  view.replaceChildren(node);
  view.scrollTop = top;
  ui.viewKey = key;
  for (const [k, label] of pending) byKey(k, view).forEach((el) => markBusy(el, label));
  if (focusKey) {
    const [el] = byKey(focusKey, view);
    if (el && !el.disabled) el.focus({ preventScroll: true });
  }
}

// ---- connection state in plain words ----

function linkState(m) {
  const cfg = m.config || {};
  const st = m.status || {};
  const server = cfg.serverName || 'the main server';
  const notConnected = { kind: 'off', short: 'Not connected', line: 'Not connected. Trying again…' };
  const connecting = { kind: 'wait', short: 'Connecting', line: 'Connecting…' };
  if (m.paused) return { kind: 'idle', short: 'Off', line: 'Switched off. Switch on to connect.' };
  if (m.role === 'server') {
    if (st.phase === 'online') return { kind: 'on', short: 'Online', line: 'Branches can connect to this computer' };
    return st.phase === 'error' ? notConnected : connecting;
  }
  if (st.phase === 'error') return notConnected;
  if (st.phase !== 'online') return connecting;
  if (!cfg.serverAddress || !cfg.serverOnline) {
    const srv = (cfg.machines || []).find((x) => x.role === 'server');
    if (srv && srv.paused) {
      return { kind: 'wait', short: 'Server off', line: server + ' is switched off',
        why: 'It connects again when someone switches it back on at head office.' };
    }
    return { kind: 'wait', short: 'Server offline', line: server + ' is offline',
      why: "You'll connect automatically as soon as it's back on." };
  }
  if (st.serverReachable === false) {
    return { kind: 'off', short: "Can't open", line: "Can't open " + server,
      why: "It's online but not accepting connections. Ask whoever looks after it to check Tessaroute there." };
  }
  return { kind: 'on', short: 'Connected', line: 'Connected to ' + server };
}

// The portal's machine list, or one made from what this device knows.
function machinesOf(m) {
  const cfg = m.config || {};
  if ((cfg.machines || []).length > 0) return cfg.machines;
  const you = { name: m.siteName, role: m.role, online: (m.status || {}).phase === 'online', you: true, joined: true };
  if (m.role === 'server') return [you];
  return [{ name: cfg.serverName || 'Main server', role: 'server', online: Boolean(cfg.serverOnline),
    ip: cfg.serverAddress, joined: true }, you];
}

function machineList(m) {
  const items = machinesOf(m).map((x) => {
    const youOff = x.you && m.paused;
    const online = !youOff && Boolean(x.online);
    const paused = youOff || Boolean(x.paused);
    const look = x.joined === false ? 'pending' : online ? 'online' : 'offline';
    const right = x.joined === false ? 'Not set up' : online ? 'Online' : paused ? 'Switched off' : 'Offline';
    return h('li', { class: 'machine ' + look },
      h('span', { class: 'dot', 'aria-hidden': 'true' }),
      h('span', { class: 'machine-name' },
        h('span', { class: 'name' }, x.name),
        x.you && h('span', { class: 'badge-you' }, 'You'),
        x.role === 'server' && h('span', { class: 'role' }, 'Main server')),
      h('span', { class: 'machine-state' }, right));
  });
  return h('div', { class: 'machines' },
    h('h3', { class: 'machines-title' }, 'In this network'),
    h('ul', { class: 'machine-list', 'aria-label': 'Computers in ' + m.businessName }, items));
}

// ---- switches and questions ----

function openRow(id) {
  ui.openRows.add(id);
  ui.closedRows.delete(id);
}

async function setOn(id, on) {
  try {
    await bridge.call('SetOn', id, on);
  } catch (e) {
    toast(errText(e));
  }
  ui.confirmOff = '';
  await refresh(true);
}

function onOffSwitch(m) {
  const on = !m.paused;
  const key = 'switch:' + m.id;
  return h('button', {
    type: 'button', class: 'switch', role: 'switch', 'aria-checked': String(on),
    'aria-label': 'Tessaroute for ' + m.businessName, 'data-key': key,
    onclick: () => {
      if (on && m.role === 'server') {
        ui.confirmOff = ui.confirmOff === m.id ? '' : m.id;
        if (ui.confirmOff) openRow(m.id);
        render(true);
        return;
      }
      act(key, '', () => setOn(m.id, !on));
    },
  }, h('span', { class: 'track', 'aria-hidden': 'true' }, h('span', { class: 'knob' })),
  h('span', { class: 'switch-text' }, on ? 'On' : 'Off'));
}

function question(text, yesKey, onYes, noKey) {
  return h('div', { class: 'why k-off question', role: 'group', 'aria-label': 'Switch off?' },
    h('p', null, text),
    h('div', { class: 'question-buttons' },
      button('Switch off', { key: yesKey, cls: 'danger small', onclick: onYes }),
      button('Keep on', { key: noKey, cls: 'small', onclick: () => { ui.confirmOff = ''; render(true); } })));
}

async function setAll(on) {
  await act('power', '', async () => {
    ui.confirmOff = '';
    render(true);
    for (const m of memberships()) {
      if (!m.paused === on) continue;
      try {
        await bridge.call('SetOn', m.id, on);
      } catch (e) {
        toast(errText(e));
      }
    }
    await refresh(true);
  });
}

function powerClicked() {
  const on = memberships().filter((m) => !m.paused);
  if (on.some((m) => m.role === 'server') && ui.confirmOff !== '*') {
    ui.confirmOff = '*';
    render(true);
    return;
  }
  setAll(on.length === 0);
}

function deviceCard(ms) {
  const on = ms.filter((m) => !m.paused);
  const phase = (m) => (m.status || {}).phase;
  let state = { kind: 'wait', text: 'Connecting' };
  if (on.length === 0) state = { kind: 'idle', text: 'Off' };
  else if (on.every((m) => phase(m) === 'online')) state = { kind: 'on', text: 'Online' };
  else if (on.some((m) => phase(m) === 'error')) state = { kind: 'off', text: 'Not connected' };
  const anyOn = on.length > 0;
  const name = ((ui.state.service || {}).deviceName || '').replace(/\.local$/, '') || 'This computer';
  return h('section', { class: 'card device' },
    h('button', {
      type: 'button', class: 'power' + (anyOn ? ' on' : ''), role: 'switch', 'aria-checked': String(anyOn),
      'aria-label': 'Tessaroute on this computer', 'data-key': 'power', onclick: powerClicked,
    }, h('span', { class: 'power-icon', 'aria-hidden': 'true' }), h('span', { class: 'power-label' }, anyOn ? 'ON' : 'OFF')),
    h('div', { class: 'device-text' },
      h('h2', { class: 'device-title' }, name),
      h('p', { class: 'device-sub' }, ms.length + (ms.length === 1 ? ' network' : ' networks')),
      h('span', { class: 'state k-' + state.kind }, state.text)));
}

function allOffQuestion(ms) {
  const names = ms.filter((m) => !m.paused && m.role === 'server').map((m) => m.businessName).join(', ');
  return question('This computer is the main server of ' + names +
    ". Their branches won't be able to connect until you switch it back on.",
  'all-off:yes', () => setAll(false), 'all-off:no');
}

// ---- a business row ----

function openAction(m) {
  if (m.role === 'server') return null;
  const key = 'open:' + m.id;
  if (!ui.state.remoteClient) {
    return button('Get Windows App to open the server',
      { key, cls: 'primary wide', onclick: () => run(key, 'Opening…', 'GetRemoteClient') });
  }
  const cfg = m.config || {};
  return button('Open ' + (cfg.serverName || 'main server'), {
    key, cls: 'primary wide', disabled: !cfg.serverAddress,
    onclick: () => run(key, 'Opening…', 'OpenServer', m.id),
  });
}

function leaveButton(m) {
  const key = 'leave:' + m.id;
  if (ui.state.busy === key) return button('Leaving…', { key, cls: 'danger', disabled: true });
  const asking = ui.confirmLeave === m.id;
  return button((asking ? 'Yes, leave ' : 'Leave ') + m.businessName, {
    key, cls: 'danger',
    onclick: () => {
      if (ui.confirmLeave !== m.id) {
        ui.confirmLeave = m.id;
        ui.openDetails.add(m.id);
        render(true);
        return;
      }
      ui.confirmLeave = '';
      act(key, 'Waiting for an administrator…', async () => {
        render(true);
        try {
          await bridge.call('Leave', m.id);
        } catch (e) {
          toast(errText(e));
        }
        await refresh(true);
      });
    },
  });
}

function setupButton(m) {
  const key = 'setup:' + m.id;
  if ((m.status || {}).setupRunning) return button('Checking…', { key, disabled: true });
  return button('Check setup again', { key, onclick: () => run(key, 'Starting…', 'RunSetup', m.id) });
}

function detailsPart(m) {
  const st = m.status || {};
  const cfg = m.config || {};
  const facts = [["This computer's name here", m.siteName], ['Business ID', m.businessId],
    ['Private address', st.ip || 'Not connected']];
  if (m.role !== 'server') {
    facts.push(['Main server address', cfg.serverAddress || 'Offline']);
    if (m.rdpAddress) facts.push(['Remote Desktop address', m.rdpAddress]);
  }
  facts.push(['Tessaroute version', ui.state.appVersion]);
  const checks = st.checks || [];
  const d = h('details', {
    class: 'help', open: ui.openDetails.has(m.id),
    ontoggle: () => (d.open ? ui.openDetails.add(m.id) : ui.openDetails.delete(m.id)),
  },
  h('summary', { 'data-key': 'details:' + m.id }, 'Help and details'),
  h('dl', { class: 'facts' }, facts.map(([t, v]) => [h('dt', null, t), h('dd', null, v)])),
  checks.length > 0 && h('ul', { class: 'checks' }, checks.map((c) => h('li', { class: c.ok ? 'ok' : 'bad' },
    h('span', { class: 'mark', role: 'img', 'aria-label': c.ok ? 'OK' : 'Needs attention' }, c.ok ? '✓' : '✕'),
    h('span', { class: 'check-name' }, c.name),
    c.info && h('span', { class: 'check-info' }, c.info)))),
  m.role === 'server' && h('p', { class: 'server-note' }, 'Give each branch its own Windows login on this PC with ',
    h('code', null, 'Add-BranchUser.ps1'), ' in C:\\ProgramData\\Tessaroute.'),
  ui.confirmLeave === m.id && h('p', { class: 'why k-off leave-note' }, 'This computer will disconnect from ' +
    m.businessName + '. Joining again needs a new device code.'),
  h('div', { class: 'detail-buttons' }, m.role === 'server' && setupButton(m), leaveButton(m)));
  return d;
}

function businessSection(m, index, only) {
  const ls = linkState(m);
  const st = m.status || {};
  const open = ui.openRows.has(m.id) || (only && !ui.closedRows.has(m.id));
  const bodyId = 'row-body-' + index;
  const needsFixing = !m.paused && (st.checks || []).some((c) => !c.ok);
  const body = h('div', { class: 'row-body', id: bodyId, hidden: !open },
    h('p', { class: 'status-line k-' + ls.kind }, h('span', { class: 'status-dot', 'aria-hidden': 'true' }), ls.line),
    ui.confirmOff === m.id && question("Branches won't be able to connect to this computer until you switch it back on.",
      'off:yes:' + m.id, () => act('off:yes:' + m.id, '', () => setOn(m.id, false)), 'off:no:' + m.id),
    ls.why && h('p', { class: 'why k-' + ls.kind }, ls.why),
    !m.paused && openAction(m),
    machineList(m),
    needsFixing && h('p', { class: 'why k-off' }, 'Something on this computer needs fixing. Open ',
      h('b', null, 'Help and details'), ' below, or send it to your IT person.'),
    detailsPart(m));
  const toggle = h('button', {
    type: 'button', class: 'row-toggle', 'aria-expanded': String(open), 'aria-controls': bodyId,
    'data-key': 'row:' + m.id,
    onclick: () => {
      const nowOpen = body.hidden;
      if (nowOpen) openRow(m.id);
      else {
        ui.openRows.delete(m.id);
        ui.closedRows.add(m.id);
      }
      body.hidden = !nowOpen;
      toggle.setAttribute('aria-expanded', String(nowOpen));
      section.classList.toggle('open', nowOpen);
    },
  }, h('span', { class: 'caret', 'aria-hidden': 'true' }), h('span', { class: 'row-name' }, m.businessName),
  h('span', { class: 'row-state k-' + ls.kind }, ls.short));
  const look = m.paused ? ' paused' : st.phase === 'online' ? ' live' : '';
  const section = h('section', { class: 'row' + look + (open ? ' open' : ''), 'data-id': m.id },
    h('div', { class: 'row-head' }, toggle, onOffSwitch(m)), body);
  return section;
}

// ---- views ----

function notice(text, btn) {
  return h('div', { class: 'notice' }, h('p', null, text), btn);
}

function listView(ms) {
  const s = ui.state;
  const login = h('input', {
    type: 'checkbox', id: 'login-box', 'data-key': 'login-box', checked: ui.launchAtLogin,
    onchange: () => act('login-box', '', async () => {
      ui.launchAtLogin = login.checked;
      try {
        await bridge.call('SetLaunchAtLogin', login.checked);
      } catch (e) {
        toast(errText(e));
      }
      await refresh(true);
    }),
  });
  bridge.call('LaunchAtLogin').then((v) => {
    ui.launchAtLogin = Boolean(v);
    if (!pending.has('login-box')) login.checked = ui.launchAtLogin;
  }, () => {});
  return h('div', { class: 'list' },
    s.update && notice('Tessaroute ' + s.update.version + ' is available.',
      button('Download', { key: 'notice:download', onclick: () => run('notice:download', 'Opening…', 'DownloadUpdate') })),
    s.serviceOutdated && notice("Tessaroute's background service is version " + s.serviceVersion +
      '. Update it to match this app (' + s.appVersion + ').',
    button('Update', { key: 'notice:update', onclick: () => run('notice:update', 'Updating…', 'RepairService') })),
    deviceCard(ms),
    ui.confirmOff === '*' && allOffQuestion(ms),
    h('h2', { class: 'section-title' }, 'Networks'),
    h('div', { class: 'rows' }, ms.map((m, i) => businessSection(m, i, ms.length === 1))),
    h('div', { class: 'bottom' },
      button('Join a network', { key: 'join-link', cls: 'text', onclick: () => {
        ui.mode = 'join';
        ui.joinError = '';
        render(true);
      } }),
      h('label', { class: 'login' }, login, 'Open at sign-in')),
    h('p', { class: 'version' }, 'Tessaroute ' + s.appVersion));
}

function formatCode(raw) {
  const s = String(raw).toUpperCase().replace(/[^A-Z0-9]/g, '').slice(0, 8);
  return s.length > 4 ? s.slice(0, 4) + '-' + s.slice(4) : s;
}

// Formats the code field in place, keeping the caret after the same
// letter or digit it followed.
function reformatCode(input, raw = input.value, caret = input.selectionStart ?? raw.length) {
  const kept = formatCode(raw.slice(0, caret)).replace('-', '').length;
  input.value = formatCode(raw);
  const pos = Math.min(kept + (kept > 4 ? 1 : 0), input.value.length);
  input.setSelectionRange(pos, pos);
}

function codeField() {
  const input = h('input', {
    id: 'join-code', type: 'text', placeholder: 'XXXX-XXXX', maxLength: 9, autocomplete: 'off',
    autocapitalize: 'characters', spellcheck: 'false', 'aria-describedby': 'join-code-hint',
    oninput: () => reformatCode(input),
    // The field's 9-character limit would cut a pasted code with blanks.
    onpaste: (e) => {
      e.preventDefault();
      const text = (e.clipboardData || { getData: () => '' }).getData('text');
      const { value, selectionStart: a, selectionEnd: b } = input;
      reformatCode(input, value.slice(0, a) + text + value.slice(b), a + text.length);
    },
    // Backspace just after the dash removes the character before it.
    onkeydown: (e) => {
      const p = input.selectionStart;
      if (e.key === 'Backspace' && p === input.selectionEnd && input.value[p - 1] === '-') input.setSelectionRange(p - 1, p - 1);
    },
  });
  return input;
}

function field(id, label, input, hint) {
  return h('div', { class: 'field' },
    h('label', { for: id }, label),
    input,
    hint && h('p', { class: 'hint', id: id + '-hint' }, hint));
}

function setJoinError(msg) {
  ui.joinError = msg;
  const el = $('view').querySelector('.form-error');
  if (!el) return;
  el.textContent = msg;
  el.hidden = !msg;
}

function sendJoin(idIn, codeIn, nameIn) {
  const businessId = idIn.value.trim();
  const code = codeIn.value;
  if (!businessId) {
    setJoinError('Enter the Business ID.');
    idIn.focus();
    return;
  }
  if (code.replace(/-/g, '').length !== 8) {
    setJoinError('Enter the whole device code, like HX29-TBLC.');
    codeIn.focus();
    return;
  }
  ui.deviceName = nameIn.value.trim();
  setJoinError('');
  act('join', 'Waiting for an administrator…', async () => {
    let m;
    try {
      m = await bridge.call('Join', businessId, code, ui.deviceName);
    } catch (e) {
      setJoinError(errText(e));
      return;
    }
    ui.mode = 'auto';
    ui.joinError = '';
    toast('Joined ' + ((m && m.businessName) || 'the business') + '. Connecting now.');
    await refresh(true);
  });
}

function joinView(first) {
  const idIn = h('input', {
    id: 'join-business', type: 'text', placeholder: 'e.g. TOVRIK-TEST-SHOP', autocomplete: 'off',
    autocapitalize: 'characters', spellcheck: 'false',
    oninput: () => {
      const p = idIn.selectionStart;
      idIn.value = idIn.value.toUpperCase();
      idIn.setSelectionRange(p, p);
    },
  });
  const codeIn = codeField();
  const nameIn = h('input', { id: 'join-name', type: 'text', value: ui.deviceName, autocomplete: 'off',
    spellcheck: 'false', 'aria-describedby': 'join-name-hint' });
  return h('form', { class: 'join', novalidate: true, onsubmit: (e) => { e.preventDefault(); sendJoin(idIn, codeIn, nameIn); } },
    h('h1', null, first ? 'Connect this device to your business' : 'Join another business'),
    h('p', { class: 'lead' }, 'Ask your business owner for the Business ID and a device code. ' +
      'Both are in the Tessaroute portal, next to this device\'s name.'),
    h('p', { class: 'form-error', role: 'alert', hidden: !ui.joinError }, ui.joinError),
    field('join-business', 'Business ID', idIn),
    field('join-code', 'Device code', codeIn, '8 letters and numbers. Each code works once.'),
    field('join-name', "This device's name", nameIn, 'Shown to the business owner in the portal.'),
    button('Join business', { key: 'join', type: 'submit', cls: 'primary wide' }),
    h('p', { class: 'note' }, 'Joining needs an administrator of this computer: it will ask for their password.'),
    !first && h('p', { class: 'note' }, button('Cancel', { key: 'cancel', cls: 'text', onclick: () => {
      ui.mode = 'auto';
      ui.joinError = '';
      render(true);
    } })));
}

function serviceDownView() {
  return h('div', { class: 'centred' },
    h('h1', null, "Tessaroute isn't running in the background"),
    h('p', null, 'It keeps this device connected to the main server, even when this window is closed. ' +
      'Starting it needs an administrator of this computer.'),
    button('Start Tessaroute', { key: 'repair', cls: 'primary',
      onclick: () => run('repair', 'Waiting for an administrator…', 'RepairService') }),
    h('p', null, button('Join a business instead', { key: 'join-instead', cls: 'text', onclick: () => {
      ui.mode = 'join';
      render(true);
    } })));
}

function updateServiceView() {
  const s = ui.state;
  return h('div', { class: 'centred' },
    h('h1', null, 'Finish updating Tessaroute'),
    h('p', null, 'This device runs an older Tessaroute service (' + s.serviceVersion + '). Update it to ' +
      s.appVersion + ' to see your businesses here. Your connections are kept.'),
    button('Update Tessaroute', { key: 'repair', cls: 'primary',
      onclick: () => run('repair', 'Waiting for an administrator…', 'RepairService') }));
}

// ---- start-up ----

async function loadBridge() {
  try {
    return await import('./bridge.js');
  } catch {
    // An ordinary browser has no desktop shell: run on sample data.
    return import('./sample.js');
  }
}

bridge = await loadBridge();
bridge.on('state', (snap) => {
  ui.state = snap;
  render(false);
});
bridge.call('DeviceName').then((name) => {
  ui.deviceName = name || '';
  const input = $('join-name');
  if (input && !input.value) input.value = ui.deviceName;
}, () => {});
show('loading', $('tpl-loading').content.cloneNode(true));
refresh(true);

'use strict';

// The window's whole behaviour. It talks to the program only through the
// bridge object the shell installs before this script runs.
const bridge = window.__SHELL__;

// Calls a command; a bridge that throws becomes a rejection like any other.
function call(command, args) {
  return new Promise((resolve) => resolve(bridge.invoke(command, args || {})));
}

// Calls a command whose result and rejection the page does not look at.
function fire(command, args) {
  call(command, args).catch(() => {});
}

// The text of a rejection: the bridge rejects with the command's error text.
function reason(error) {
  if (typeof error === 'string') return error;
  if (error && typeof error.message === 'string') return error.message;
  return String(error);
}

const $ = (id) => document.getElementById(id);

// Phone state -> [pill colour class, pill text].
const PILL = {
  linked: ['ok', 'Linked'],
  unauthorized: ['wait', 'Allow on phone'],
  offline: ['wait', 'Connecting'],
  nopermissions: ['bad', 'No access'],
  full: ['bad', 'No free link'],
  error: ['bad', 'Port busy'],
  other: ['wait', 'Not ready'],
};

// OBS state -> [pill class, pill text, card text (markup)].
const OBS = {
  connected: ['ok', 'Connected', ''],
  closed: ['off', 'Not open', 'Open OBS. Phones go into it as soon as it is open.'],
  off_open: ['wait', 'Connection off',
    'In OBS, choose <b>Tools › WebSocket Server Settings</b>, tick <b>Enable WebSocket server</b> and press <b>OK</b>. Nothing to copy: this app reads the password itself.'],
  off: ['wait', 'Connection off',
    "OBS's connection (WebSocket server) is off. Turn it on here; it works from the next time OBS opens."],
  noplugin: ['wait', 'Open OBS once', 'Open OBS once (version 28 or newer) so it sets itself up, then come back here.'],
  notfound: ['off', 'Not installed', 'OBS is not on this computer. Get it free from https://obsproject.com.'],
  badpassword: ['bad', 'Password refused',
    'OBS refused the password in its own settings. In OBS, open <b>Tools › WebSocket Server Settings</b> and press <b>OK</b> once.'],
  error: ['bad', 'Problem', ''],
};

// A table's row for a key, or the fallback row for a key it lacks.
function rowOf(table, key, fallback) {
  return Object.hasOwn(table, key) ? table[key] : table[fallback];
}

const ESC = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' };

// HTML escaping of any value; null and undefined give the empty text.
function esc(value) {
  const text = value === null || value === undefined ? '' : String(value);
  return text.replace(/[&<>"']/g, (c) => ESC[c]);
}

// The Snapshot drawn most recently; decides whether the snapshot reply is drawn.
let last = null;

// The status line under the heading.
function statusLine(s) {
  const n = (s.phones || []).filter((p) => p.state === 'linked').length;
  if (s.legacy_running) return 'The old Velmora USB helper is running';
  if (n === 0 && s.adb_state !== 'ready' && s.iphone_state !== 'ready') return 'Needs adb to talk to the phone';
  if (n === 0) return 'Waiting for a phone on the cable';
  if (n === 1) return '1 phone linked';
  return `${n} phones linked`;
}

// The OBS part of one phone row (markup).
function phoneObs(p, s) {
  if (p.state !== 'linked' || !s.obs || s.obs.state !== 'connected') return '';
  const n = esc(p.phone);
  if (p.obs && p.obs.state === 'in_obs') {
    return `<div class="inobs"><span class="pill ok">In OBS</span>scene Velmora Phone ${n}` +
      `<button type="button" class="link" data-add="${n}">Check again</button></div>`;
  }
  if (p.obs && p.obs.state === 'error') {
    return `<div class="msg">${esc(p.obs.message)}</div>` +
      `<button type="button" class="add" data-add="${n}">Try again</button>`;
  }
  if (s.obs.auto === true) return '<div class="inobs">Adding to OBS…</div>';
  return `<button type="button" class="add" data-add="${n}">Add to OBS</button>`;
}

// One phone row (markup).
function phoneRow(p, s) {
  const badge = p.phone ? `<div class="num">${esc(p.phone)}</div>` : '<div class="num none">–</div>';
  let name = p.serial;
  if (p.model) name = p.model;
  else if (p.kind === 'iphone') name = 'iPhone';
  else if (p.state === 'linked') name = 'Android phone';
  const details = [
    'USB cable',
    p.battery === null || p.battery === undefined ? '' : `${p.battery}%`,
    name === p.serial ? '' : p.serial,
  ].filter((item) => item).join(' · ');
  let body = `<b>${esc(name)}</b><small>${esc(details)}</small>`;
  if (p.url) {
    body += `<div class="url"><code>${esc(p.url)}</code>` +
      `<button type="button" class="copy" data-copy="${esc(p.url)}">Copy</button></div>`;
  }
  if (p.message) body += `<div class="msg">${esc(p.message)}</div>`;
  body += phoneObs(p, s);
  const [pillClass, pillText] = rowOf(PILL, p.state, 'other');
  return `<div class="phone">${badge}<div>${body}</div><span class="pill ${pillClass}">${pillText}</span></div>`;
}

// The phone list (markup), rebuilt whole on every drawing.
function phoneList(s) {
  const phones = s.phones || [];
  if (s.legacy_running || (s.adb_state !== 'ready' && phones.length === 0)) {
    return '<div class="empty"><p>Phones show here once the link is running.</p></div>';
  }
  if (phones.length === 0) {
    let steps = '<p><b>Plug a phone in</b> with a data USB cable.</p>' +
      '<p>On the phone: Velmora Studio › Webcam for OBS › Cable · fastest.</p>' +
      '<p>First time only: turn on USB debugging in Developer options (tap Build number 7 times to show them).</p>' +
      '<p><b>iPhone:</b> Velmora Studio › Webcam for OBS › Start webcam. If it asks "Trust This Computer?", tap Trust.</p>';
    if (s.iphone_state !== 'ready') steps += '<p>iPhone: install your distro\'s <b>usbmuxd</b> package first.</p>';
    return `<div class="empty">${steps}</div>`;
  }
  return phones.map((p) => phoneRow(p, s)).join('');
}

// The old-helper banner.
function renderLegacy(s) {
  $('legacy').hidden = !(s.legacy_running || s.legacy_autostart);
  $('legacyText').textContent = s.legacy_running
    ? 'The old Velmora USB helper is running, so this app is waiting. This app does the same job: replace it to stop the helper and remove it from start at login.'
    : 'The old Velmora USB helper still starts at login. This app does the same job: replace it to remove the old one.';
}

// The adb banner; while hidden its contents stay as they are.
function renderAdb(s) {
  const shown = !s.legacy_running && s.adb_state !== 'ready';
  $('adb').hidden = !shown;
  if (!shown) return;
  const download = $('download');
  if (s.adb_state === 'downloading') {
    $('adbText').textContent = 'Downloading adb from Google…';
    download.textContent = 'Downloading…';
  } else if (s.adb_state === 'failed') {
    $('adbText').textContent = `The download did not work: ${s.adb_error || 'unknown error'}`;
    download.textContent = 'Try again';
  } else {
    $('adbText').textContent = 'Android phones need adb, the small Android tool that talks to the phone over the cable. It comes from Google (about 7 MB). iPhones need nothing extra.';
    download.textContent = 'Download adb';
  }
  download.disabled = s.adb_state === 'downloading';
  $('adbHint').textContent = "Or your distro's adb / android-tools package.";
}

// The OBS card.
function renderObs(s) {
  const o = s.obs;
  if (!o) {
    $('obs').hidden = true;
    return;
  }
  $('obs').hidden = false;
  const [pillClass, pillText, cardText] = rowOf(OBS, o.state, 'error');
  const pill = $('obsPill');
  pill.className = `pill ${pillClass}`;
  pill.textContent = o.state === 'connected' && o.version ? `OBS ${o.version}` : pillText;
  let text;
  if (o.state === 'connected') {
    text = o.auto === true
      ? 'Each phone on the cable gets its own scene, <b>Velmora Phone N</b>, with its camera and sound.'
      : 'Press <b>Add to OBS</b> on a phone to give it its own scene.';
  } else if (o.state === 'error') {
    text = o.message ? esc(o.message) : 'Something went wrong talking to OBS.';
  } else {
    text = Object.hasOwn(OBS, o.state) ? cardText : '';
  }
  $('obsText').innerHTML = text;
  $('obsOn').hidden = o.state !== 'off';
  $('obsAutoRow').hidden = o.state !== 'connected';
  $('obsAuto').checked = o.auto === true;
}

// Draws a whole Snapshot: everything but the update parts.
function render(s) {
  last = s;
  $('status').textContent = statusLine(s);
  $('trayWord').textContent = 'tray';
  $('foot').textContent = 'Closing this window keeps the link running in the tray.';
  renderLegacy(s);
  renderAdb(s);
  $('phones').innerHTML = phoneList(s);
  renderObs(s);
  const phones = s.phones || [];
  if (!render.helped && (!s.obs || s.obs.state !== 'connected') && phones.some((p) => p.state === 'linked')) {
    $('obsHelp').open = true;
    render.helped = true;
  }
  const activity = s.activity || [];
  $('activity').innerHTML = activity.length
    ? activity.map((line) => `<li>${esc(line)}</li>`).join('')
    : '<li>Nothing yet.</li>';
}
// Set once the page has opened the by-hand OBS steps; they open at most once.
render.helped = false;

// Draws an UpdateView: the version line, the update banner and the check button.
function renderUpdate(u) {
  const state = u.state;
  $('version').textContent = `Version ${u.current}`;
  $('update').hidden = !['downloading', 'ready', 'installing', 'error'].includes(state);
  $('updateGo').hidden = state !== 'ready';
  let text = '';
  if (state === 'downloading') {
    text = `Downloading version ${esc(u.version)}…`;
    if (u.percent !== null && u.percent !== undefined) text += ` ${esc(u.percent)}%`;
  } else if (state === 'ready') {
    text = `<b>Version ${esc(u.version)} is ready.</b> Restarting takes a few seconds; phones come back by themselves.`;
  } else if (state === 'installing') {
    text = 'Installing…';
  } else if (state === 'error') {
    text = `The update did not work: ${u.error ? esc(u.error) : 'no connection'}`;
  }
  $('updateText').innerHTML = text;
  const check = $('updateCheck');
  check.disabled = ['checking', 'downloading', 'installing'].includes(state);
  if (state === 'checking') check.textContent = 'Checking…';
  else if (state === 'latest') check.textContent = 'Up to date · check again';
  else check.textContent = 'Check for updates';
}

// Row buttons: the rows are rebuilt on each drawing, so one listener serves them all.
$('phones').addEventListener('click', (event) => {
  const target = event.target instanceof Element ? event.target : null;
  if (!target) return;
  const add = target.closest('[data-add]');
  if (add) {
    add.disabled = true;
    add.textContent = 'Adding…';
    fire('obs_add', { phone: Number(add.getAttribute('data-add')) });
    return;
  }
  const copy = target.closest('[data-copy]');
  if (copy) {
    call('copy_text', { text: copy.getAttribute('data-copy') }).then(() => {
      copy.textContent = 'Copied';
      setTimeout(() => { copy.textContent = 'Copy'; }, 1500);
    }, () => {
      copy.textContent = 'Copy failed';
    });
  }
});

$('download').addEventListener('click', () => {
  $('download').disabled = true;
  fire('download_adb');
});

$('replace').addEventListener('click', () => {
  const replace = $('replace');
  const err = $('legacyErr');
  replace.disabled = true;
  err.hidden = true;
  call('replace_legacy').catch((error) => {
    err.textContent = reason(error);
    err.hidden = false;
  }).finally(() => {
    replace.disabled = false;
  });
});

$('obsOn').addEventListener('click', () => {
  const err = $('obsErr');
  err.hidden = true;
  call('obs_turn_on').catch((error) => {
    err.textContent = reason(error);
    err.hidden = false;
  });
});

$('reveal').addEventListener('click', () => fire('reveal_log'));

$('updateCheck').addEventListener('click', () => fire('update_check'));

$('updateGo').addEventListener('click', () => {
  const go = $('updateGo');
  go.disabled = true;
  call('update_install').catch(() => {
    go.disabled = false;
  });
});

$('obsAuto').addEventListener('change', () => fire('set_obs_auto', { on: $('obsAuto').checked }));

$('autostart').addEventListener('change', () => {
  const box = $('autostart');
  const on = box.checked;
  call('set_autostart', { on }).then((flag) => {
    box.checked = flag === true;
  }, () => {
    box.checked = !on;
  });
});

// Registers an event handler; a failing registration leaves the other start-up steps running.
function listenTo(event, handler) {
  try {
    Promise.resolve(bridge.listen(event, handler)).catch(() => {});
  } catch (error) {
    // Without the bridge the document's own content stays.
  }
}

listenTo('update', renderUpdate);
call('update_status').then(renderUpdate, () => {});
listenTo('state', render);
call('snapshot').then((s) => {
  if (last === null) render(s);
}, () => {});
call('autostart_enabled').then((flag) => {
  $('autostart').checked = flag === true;
}, () => {});

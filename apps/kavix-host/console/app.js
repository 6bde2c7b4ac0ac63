// kavix-host console: plain JavaScript, no build step. Everything the page
// knows about the operations comes from /host/openapi.json; the secret lives
// in this tab's sessionStorage and travels only in the X-Api-Secret header.
// Nothing on the page claims more than the host last said: what the host
// cannot be asked about shows as unknown, and a failed call as a failure.
'use strict';

(() => {
  const SECRET_KEY = 'kavix-host.secret';
  const PLUGIN_PREFIX = '/index/api/sms/';
  const REQUEST_TIMEOUT_MS = 10000; // the plugin itself gives up after 5 s
  const HEALTH_EVERY_MS = 5000;
  const METRICS_EVERY_MS = 5000;
  const CHART_WINDOW_MS = 10 * 60 * 1000;
  const MAX_EVENTS = 500;
  const REFUSALS = ['secret parameter must provide', 'secret parameter is invalid'];
  const WAITING = 'Waiting for an accepted secret.';
  const SECRET_MASK = '••••••••';
  const MEDIA_EVENT = 'media_event'; // the type of a record that names none

  // Violations of the page's Content-Security-Policy show in the console,
  // where the tests and a developer look for them.
  document.addEventListener('securitypolicyviolation', (e) => {
    console.error(`CSP violation: ${e.violatedDirective} blocked ${e.blockedURI || 'inline code'}`);
  });

  const $ = (id) => document.getElementById(id);

  // Builds an element; text goes in as text, never as markup.
  function el(tag, attrs = {}, ...children) {
    const node = document.createElement(tag);
    for (const [name, value] of Object.entries(attrs)) {
      if (value === undefined || value === null || value === false) continue;
      if (name === 'text') node.textContent = value;
      else if (name === 'className') node.className = value;
      else if (name.startsWith('on')) node.addEventListener(name.slice(2), value);
      else node.setAttribute(name, value === true ? '' : String(value));
    }
    for (const child of children) if (child !== null && child !== undefined) node.append(child);
    return node;
  }

  const SVG_NS = 'http://www.w3.org/2000/svg';
  function svg(tag, attrs = {}, text) {
    const node = document.createElementNS(SVG_NS, tag);
    for (const [name, value] of Object.entries(attrs)) node.setAttribute(name, String(value));
    if (text !== undefined) node.textContent = text;
    return node;
  }

  function setText(node, text, kind) {
    node.textContent = text;
    node.classList.toggle('error', kind === 'error');
    node.classList.toggle('ok', kind === 'ok');
  }

  // A setting's name that breaks only after its underscores on a narrow screen.
  const keyName = (key) => key.split(/(?<=_)/).flatMap((part, i) => (i ? [el('wbr'), part] : [part]));

  const sleep = (ms, signal) =>
    new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      signal?.addEventListener('abort', () => { clearTimeout(timer); resolve(); }, { once: true });
    });

  const clock = (date) =>
    date.toLocaleTimeString([], { hour12: false }) + '.' + String(date.getMilliseconds()).padStart(3, '0');

  function duration(seconds) {
    const s = Math.max(0, Math.floor(seconds));
    if (s < 60) return `${s} s`;
    if (s < 3600) return `${Math.floor(s / 60)} min`;
    if (s < 86400) return `${Math.floor(s / 3600)} h ${Math.floor((s % 3600) / 60)} min`;
    return `${Math.floor(s / 86400)} d ${Math.floor((s % 86400) / 3600)} h`;
  }

  // ---------------------------------------------------------------- state
  const state = {
    secret: sessionStorage.getItem(SECRET_KEY) || '',
    doc: null,
    streams: new Map(), // "app/stream" -> {app, stream, origin, recording, unique_id, online}
    // why the stream table is not the host's current answer: {text, kind}, or null when it is
    streamsProblem: { text: 'Type the API secret to list the streams.', kind: 'note' },
    configKeys: [],
    reach: { ok: null, why: '', since: null }, // could the page's last call reach the host?
    health: null, // {status, json} of the last /host/health answer
    build: null, // {version, commit, uptime, at} from the last /metrics answer
    lastCallLink: null, // {up, since, error} as seen by this page's own calls
    metricsLink: null, // the same from kavix_media_link_up, when /metrics has it
    secretVerdict: 'unchecked', // the host's last word on the secret: 'accepted' or 'refused'
    // lastId: the id of the last record read, sent back as Last-Event-ID when
    // the stream reconnects, so that a host that keeps a replay window resends what was missed
    events: { controller: null, wake: null, lastId: '', paused: false, pending: [], filter: '' },
    samples: [],
  };

  // ---------------------------------------------------------------- HTTP
  // One request; never throws. `json` is the parsed body when it is JSON.
  // Every answer, or its absence, tells whether the host can be reached.
  async function http(method, url, { body, contentType, secret = true } = {}) {
    const headers = {};
    if (secret && state.secret) headers['X-Api-Secret'] = state.secret;
    if (contentType) headers['Content-Type'] = contentType;
    const started = performance.now();
    try {
      const response = await fetch(url, {
        method, headers, body, cache: 'no-store', credentials: 'same-origin',
        signal: AbortSignal.timeout(REQUEST_TIMEOUT_MS),
      });
      const text = await response.text();
      const ms = performance.now() - started;
      let json = null;
      try { json = JSON.parse(text); } catch { /* not JSON: text stays */ }
      noteReachable();
      return { status: response.status, statusText: response.statusText, ms, text, json,
               contentType: response.headers.get('Content-Type') || '' };
    } catch (e) {
      const ms = performance.now() - started;
      const why = e.name === 'TimeoutError' ? `no answer within ${REQUEST_TIMEOUT_MS / 1000} s` : e.message;
      noteUnreachable(why);
      return { status: 0, statusText: '', ms, text: '', json: null, contentType: '', failure: why };
    }
  }

  // The error text of a reply, or '' when it succeeded.
  function replyError(reply) {
    if (reply.failure) return `request failed: ${reply.failure}`;
    const msg = reply.json && typeof reply.json.msg === 'string' ? reply.json.msg : '';
    if (reply.status !== 200) return `HTTP ${reply.status}${msg ? ': ' + msg : reply.text ? ': ' + reply.text.slice(0, 200) : ''}`;
    if (!reply.json || typeof reply.json !== 'object') return 'the reply is not JSON';
    if (reply.json.code !== 0) return msg || `code ${reply.json.code}`;
    return '';
  }

  // The host's refusal of the secret in a reply, or ''.
  const refusalOf = (reply) => (reply?.json && REFUSALS.includes(reply.json.msg) ? reply.json.msg : '');

  // The one place a refusal of the secret shows; panels only say they wait.
  function noteSecretAnswer(refusal) {
    if (refusal) {
      setText($('secret-state'), `The host refused the secret: ${refusal}`, 'error');
      state.secretVerdict = 'refused';
    } else if (state.secretVerdict !== 'accepted') {
      state.secretVerdict = 'accepted';
      setText($('secret-state'), 'Secret accepted.', 'ok');
    }
  }

  // A plugin operation with a JSON body; notes what the answer tells about
  // the secret and the media link.
  async function callOp(op, params = {}) {
    if (!state.secret) return { error: 'type the API secret first', noSecret: true, reply: null };
    const sent = state.secret;
    const reply = await http('POST', PLUGIN_PREFIX + op, {
      body: JSON.stringify(params), contentType: 'application/json',
    });
    const error = replyError(reply);
    const refusal = refusalOf(reply);
    const current = sent === state.secret; // else it speaks of a secret no longer in use
    if (refusal) {
      if (current) noteSecretAnswer(refusal);
    } else if (!reply.failure && reply.status === 200) {
      if (current) noteSecretAnswer('');
      noteCallLink(error);
    }
    return { error, refused: Boolean(refusal), unreachable: Boolean(reply.failure), reply, data: reply.json };
  }

  // Failures that mean the plugin could not reach the media service.
  const LINK_FAILURES = ['timeout or deferred', 'broken promise', 'rpc client is null'];
  function noteCallLink(error) {
    const up = !LINK_FAILURES.some((f) => error.includes(f));
    const prev = state.lastCallLink;
    if (!prev || prev.up !== up) state.lastCallLink = { up, since: new Date(), error: up ? '' : error };
    renderStatus();
  }

  function describe(op, params) {
    if (params.app !== undefined && params.stream !== undefined) return `${op} ${params.app}/${params.stream}`;
    if (params.key !== undefined) return `${op} ${params.key}`;
    if (params.unique_id !== undefined) return `${op} ${params.unique_id}`;
    return op;
  }

  // Shows "op: success ..." or "op failed: ..." in `target`; returns the call.
  async function act(target, op, params, successText) {
    const what = describe(op, params);
    setText(target, `${what}…`);
    const result = await callOp(op, params);
    if (result.refused) setText(target, `${what}: not done, the secret was refused`, 'error');
    else if (result.error) setText(target, `${what} failed: ${result.error}`, 'error');
    else setText(target, `${what}: ${successText ? successText(result.data) : result.data.msg}`, 'ok');
    return result;
  }

  // Asks before an action that cannot be undone; resolves to true to go on.
  function confirmAction(title, text, actionLabel) {
    const dialog = $('confirm-dialog');
    $('confirm-title').textContent = title;
    $('confirm-text').textContent = text;
    $('confirm-ok').textContent = actionLabel;
    dialog.returnValue = '';
    return new Promise((resolve) => {
      dialog.addEventListener('close', () => resolve(dialog.returnValue === 'confirm'), { once: true });
      dialog.showModal();
      $('confirm-cancel').focus(); // Enter on a stray key press keeps things as they are
    });
  }

  // ---------------------------------------------------------------- reachability
  function noteReachable() {
    const was = state.reach.ok;
    if (was === true) return;
    state.reach = { ok: true, why: '', since: new Date() };
    renderStatus();
    if (was === false) {
      // back after an outage: everything shown as unknown is read again
      refreshHealth();
      refreshMetrics();
      if (state.secret) {
        refreshStreams();
        loadConfig();
        state.events.wake?.(); // the stream reconnects now, not after its back-off
      }
    }
  }

  const unreachableList = (why) => ({ text: `Could not list the streams: the host cannot be reached (${why}).`, kind: 'error' });

  function noteUnreachable(why) {
    if (state.reach.ok === false) return;
    state.reach = { ok: false, why, since: new Date() };
    // what the host said before no longer holds
    state.health = null;
    state.build = null;
    state.metricsLink = null;
    state.lastCallLink = null;
    state.events.lastId = ''; // the host may come back as a new process, numbering afresh
    if (state.secret) state.streamsProblem = unreachableList(why);
    renderStatus();
    renderStreams();
    renderDevices();
    $('metrics-now').textContent = '';
    if (state.secret) setText($('config-result'), 'The host cannot be reached: the values shown are the last ones read.', 'error');
  }

  // ---------------------------------------------------------------- secret
  function initSecret() {
    $('secret-form').addEventListener('submit', (e) => {
      e.preventDefault();
      const value = $('secret-input').value;
      if (!value) {
        setText($('secret-state'), 'Type the API secret first.', 'error');
        return;
      }
      state.secret = value;
      state.secretVerdict = 'unchecked';
      sessionStorage.setItem(SECRET_KEY, value);
      $('secret-input').value = '';
      setText($('secret-state'), 'Secret set for this tab.');
      startSession();
      updateCurl();
    });
    $('secret-forget').addEventListener('click', () => {
      state.secret = '';
      state.secretVerdict = 'unchecked';
      sessionStorage.removeItem(SECRET_KEY);
      stopEvents('not connected: no secret');
      state.streamsProblem = { text: 'Type the API secret to list the streams.', kind: 'note' };
      renderStreams();
      renderDevices();
      setText($('secret-state'), 'Secret forgotten. Type it again to go on.');
      updateCurl();
    });
  }

  function startSession() {
    refreshStreams();
    loadConfig();
    startEvents();
  }

  // ---------------------------------------------------------------- status bar
  function badge(id, text, kind, title) {
    const node = $(id);
    node.textContent = text;
    node.className = `badge ${kind || ''}`;
    if (title) node.title = title; else node.removeAttribute('title');
  }

  // A plugin's media link as /host/health reports it: "link" "up", "down" or
  // "unknown" with "since_unix_ms" (or "since") and "last_error" beside it;
  // also read as an object {"link":{"up":true,...}}. Null when not reported.
  function linkOf(plugin) {
    const src = plugin.link && typeof plugin.link === 'object' ? plugin.link : plugin;
    let up = typeof src.up === 'boolean' ? src.up : undefined;
    if (typeof plugin.link === 'string') up = plugin.link === 'up' ? true : plugin.link === 'down' ? false : undefined;
    if (typeof up !== 'boolean') return null;
    const sinceRaw = src.since_unix_ms ?? src.since;
    let since = null;
    if (typeof sinceRaw === 'number' && sinceRaw > 0) since = new Date(sinceRaw);
    else if (typeof sinceRaw === 'string' && sinceRaw) since = new Date(sinceRaw);
    if (since && Number.isNaN(since.getTime())) since = null;
    return { up, since, error: src.last_error || '' };
  }

  async function refreshHealth() {
    const reply = await http('GET', '/host/health', { secret: false });
    if (reply.failure) return; // noteUnreachable has shown it
    state.health = { status: reply.status, json: reply.json && typeof reply.json === 'object' ? reply.json : null,
                     text: reply.text };
    renderStatus();
  }

  // Every badge from what the host said last; unknown where it cannot be asked.
  function renderStatus() {
    document.body.classList.toggle('unreachable', state.reach.ok === false);
    if (state.reach.ok === false) {
      const why = `the host cannot be reached: ${state.reach.why}`;
      badge('status-host', `host: unreachable since ${clock(state.reach.since)}`, 'down', state.reach.why);
      badge('status-mqtt', 'MQTT: unknown', 'unknown', why);
      badge('status-link', 'media link: unknown', 'unknown', why);
      badge('status-plugins', 'plugins: unknown', 'unknown', why);
      badge('status-version', 'version: unknown', 'unknown', why);
      badge('status-uptime', 'uptime: unknown', 'unknown', why);
      if (!$('status-webhooks').hidden) badge('status-webhooks', 'webhooks: unknown', 'unknown', why);
      return;
    }
    const health = state.health;
    const h = health?.json;
    if (!health) {
      badge('status-host', 'host: …', 'unknown');
    } else if (!h) {
      badge('status-host', `host: HTTP ${health.status}`, 'down', health.text.slice(0, 200));
    } else if (health.status === 200) {
      badge('status-host', 'host: ok', 'up');
    } else {
      badge('status-host', `host: ${health.status === 503 ? 'degraded' : 'HTTP ' + health.status}`, 'down', h.msg || '');
    }
    const mqtt = h && typeof h.mqtt === 'string' ? h.mqtt : 'unknown';
    // "down: <reason>" and a broker that refuses share groups are as down as "disconnected"
    const mqttKind = mqtt === 'connected' ? 'up' : mqtt === 'off' || mqtt === 'unknown' ? 'unknown' : 'down';
    badge('status-mqtt', `MQTT: ${mqtt}`, mqttKind, mqtt === 'off' ? 'the host runs without a broker' : '');
    renderWebhooks(h && h.webhooks && typeof h.webhooks === 'object' ? h.webhooks : null);
    const plugins = h && Array.isArray(h.plugins) ? h.plugins : null;
    if (!plugins) badge('status-plugins', 'plugins: unknown', 'unknown');
    else badge('status-plugins', `plugins: ${plugins.map((p) => p.name).join(', ') || 'none'}`, plugins.length ? '' : 'down',
               plugins.map((p) => `${p.name} ${p.guid || ''}`).join('\n'));
    renderLink(plugins ? plugins.map(linkOf).filter(Boolean) : []);
    const b = state.build;
    if (!b) {
      badge('status-version', 'version: unknown', 'unknown', 'from /metrics (kavix_build_info), once it answers');
      badge('status-uptime', 'uptime: unknown', 'unknown', 'from /metrics (kavix_host_uptime_seconds), once it answers');
    } else {
      badge('status-version', b.version ? `version ${b.version}` : 'version: not reported', b.version ? '' : 'unknown',
            b.commit ? `commit ${b.commit}` : '');
      badge('status-uptime', b.uptime === null ? 'uptime: not reported' : `up ${duration(b.uptime)}`,
            b.uptime === null ? 'unknown' : '', `as of ${clock(b.at)}`);
    }
  }

  // The webhooks' state from /host/health; the badge shows only when hooks are configured.
  function renderWebhooks(webhooks) {
    const node = $('status-webhooks');
    const hooks = webhooks && Array.isArray(webhooks.hooks) ? webhooks.hooks : null;
    node.hidden = !hooks || hooks.length === 0;
    if (node.hidden) return;
    const troubled = hooks.filter((k) => k.state !== 'ok');
    const text = troubled.length === 0 ? `webhooks: ${hooks.length} ok`
      : `webhooks: ${troubled.map((k) => `${k.name} ${k.state}`).join(', ')}`;
    const failing = hooks.some((k) => k.state === 'failing');
    badge('status-webhooks', text, failing ? 'down' : troubled.length ? 'unknown' : 'up',
          hooks.map((k) => `${k.name}: ${k.state}, delivered ${k.delivered}, retried ${k.retried}, dropped ${k.dropped}` +
                           `, queued ${k.queued}${k.last_error ? `, last error: ${k.last_error}` : ''}`).join('\n'));
  }

  function renderLink(healthLinks) {
    let link = null;
    let how = '';
    if (healthLinks.length) {
      link = healthLinks.find((l) => !l.up) || healthLinks[0];
      how = 'reported by /host/health';
    } else if (state.metricsLink) {
      link = state.metricsLink;
      how = 'from /metrics (kavix_media_link_up)';
    } else if (state.lastCallLink) {
      link = state.lastCallLink;
      how = "as this page's last call saw it";
    }
    if (!link) {
      badge('status-link', 'media link: unknown', 'unknown', 'the host reports no link state; it shows after the first call');
      return;
    }
    const since = link.since ? ` since ${link.since.toLocaleString()}` : '';
    const text = `media link: ${link.up ? 'up' : 'down'}${since}${!link.up && link.error ? ` (${link.error})` : ''}`;
    badge('status-link', text, link.up ? 'up' : 'down', how);
  }

  // ---------------------------------------------------------------- streams
  async function refreshStreams() {
    const result = await callOp('getMediaList', {});
    if (result.noSecret) return;
    if (result.refused) {
      state.streamsProblem = { text: WAITING, kind: 'note' };
    } else if (result.unreachable) {
      state.streamsProblem = unreachableList(result.reply.failure);
    } else if (result.error) {
      state.streamsProblem = { text: `Could not list the streams: getMediaList failed: ${result.error}`, kind: 'error' };
    } else {
      state.streamsProblem = null;
      const listed = new Set();
      for (const s of result.data.streams || []) {
        const id = `${s.app}/${s.stream}`;
        listed.add(id);
        state.streams.set(id, { ...s, online: true });
      }
      // streams seen earlier in this tab stay, shown as offline
      for (const [id, s] of state.streams) {
        if (!listed.has(id)) state.streams.set(id, { ...s, online: false, recording: false });
      }
    }
    renderStreams();
    renderDevices();
  }

  const yesNo = (value, yes, no, yesClass) => el('span', { className: value ? yesClass : 'state-no', text: value ? yes : no });
  const unknownState = () => el('span', { className: 'state-unknown', text: 'unknown' });

  function renderStreams() {
    const body = $('streams-table').tBodies[0];
    body.replaceChildren();
    const problem = state.streamsProblem;
    if (problem) {
      body.append(el('tr', { className: 'problem' },
        el('td', { colspan: 5, className: `note ${problem.kind === 'error' ? 'error' : ''}`, text: problem.text })));
    } else if (state.streams.size === 0) {
      body.append(el('tr', {}, el('td', { colspan: 5, className: 'note', text: 'No stream online.' })));
      return;
    }
    const ids = [...state.streams.keys()].sort();
    for (const id of ids) {
      const s = state.streams.get(id);
      const known = !problem; // else: seen before, state unknown now
      const params = { app: s.app, stream: s.stream };
      const button = (label, op, enabled, done, ask) =>
        el('button', {
          type: 'button', text: label, disabled: !known || !enabled, 'data-op': op,
          onclick: async () => {
            if (ask && !(await ask())) {
              setText($('streams-result'), `${describe(op, params)}: cancelled`);
              return;
            }
            await act($('streams-result'), op, params, done);
            refreshStreams();
          },
        });
      const askClose = () => confirmAction(`Close ${id}?`,
        'The media service ends the stream now and cuts off everyone who watches it.', 'Close stream');
      // data-label names the cell where narrow screens show rows as cards
      body.append(el('tr', { className: !known ? 'stale' : s.online ? '' : 'offline', 'data-stream': id },
        el('td', { className: 'name', text: id }),
        el('td', { 'data-label': 'Origin', text: s.origin || '' }),
        el('td', { 'data-label': 'Online', 'data-field': 'online' },
           known ? yesNo(s.online, 'online', 'offline', 'state-yes') : unknownState()),
        el('td', { 'data-label': 'Recording', 'data-field': 'recording' },
           known ? yesNo(s.recording, 'recording', 'no', 'state-rec') : unknownState()),
        el('td', { className: 'actions' },
          button('Start record', 'startRecord', s.online && !s.recording, (d) => `recording to ${d.file}`),
          button('Stop record', 'stopRecord', s.online && s.recording, (d) => `stopped, file ${d.file}`),
          button('Close', 'closeStream', s.online, () => 'closed', askClose))));
    }
  }

  let streamsTimer = null;
  function refreshStreamsSoon() {
    clearTimeout(streamsTimer);
    streamsTimer = setTimeout(refreshStreams, 150);
  }

  // ---------------------------------------------------------------- configuration
  // Reads the text of a value input back into the kind of the current value.
  function valueInput(value) {
    if (typeof value === 'boolean') return el('input', { type: 'checkbox', checked: value, 'aria-label': 'value' });
    if (Number.isInteger(value)) return el('input', { type: 'number', step: 1, value, 'aria-label': 'value' });
    return el('input', { type: 'text', value: value ?? '', 'aria-label': 'value' });
  }
  function inputValue(input, old) {
    if (input.type === 'checkbox') return input.checked;
    if (Number.isInteger(old)) {
      if (!/^-?\d+$/.test(input.value.trim())) throw new Error('needs an integer');
      return Number(input.value.trim());
    }
    return input.value;
  }

  // A row of a settings table. After every save, refused or not, the value is
  // read again, so the input never shows what the service does not hold.
  function configRow(table, key, value, error, getOp, setOp) {
    const row = el('tr', { 'data-key': key });
    const cell = el('td');
    let input = null;
    if (error) cell.append(el('span', { className: 'note error', text: error }));
    else { input = valueInput(value); cell.append(input); }
    const save = el('button', {
      type: 'button', text: 'Save', disabled: !input,
      onclick: async () => {
        const target = $('config-result');
        const what = `${setOp} ${key}`;
        let newValue;
        try { newValue = inputValue(input, value); } catch (e) {
          row.replaceWith(configRow(table, key, value, '', getOp, setOp));
          setText(target, `${what}: ${e.message}; not saved, the value is still ${JSON.stringify(value)}`, 'error');
          return;
        }
        setText(target, `${what}…`);
        const set = await callOp(setOp, { key, value: newValue });
        const back = await callOp(getOp, { key });
        const now = back.error ? '' : JSON.stringify(back.data.value);
        if (set.error) {
          const why = set.refused ? 'the secret was refused' : set.error;
          const still = now ? `the value is still ${now}` : `reading the current value failed: ${back.refused ? 'the secret was refused' : back.error}`;
          setText(target, `${what} = ${JSON.stringify(newValue)} not saved: ${why}; ${still}`, 'error');
        } else if (back.error) {
          setText(target, `${what}: saved, but reading it back failed: ${back.error}`, 'error');
        } else {
          setText(target, `${what} = ${JSON.stringify(newValue)}: ${set.data.msg}; read back ${now}`, 'ok');
        }
        row.replaceWith(configRow(table, key, back.error ? undefined : back.data.value,
                                  back.error ? 'value unknown: reading it failed' : '', getOp, setOp));
      },
    });
    row.append(el('td', { className: 'key-name' }, ...keyName(key)), cell, el('td', {}, save));
    return row;
  }

  // One row in place of a table that could not be read at all.
  const tableProblem = (text, kind) => el('tr', { className: 'problem' },
    el('td', { colspan: 3, className: `note ${kind === 'error' ? 'error' : ''}`, text }));

  async function loadSmsConfig() {
    const body = $('sms-config-table').tBodies[0];
    const result = await callOp('getSmsConfig', {});
    if (result.noSecret) return;
    body.replaceChildren();
    if (result.refused) {
      body.append(tableProblem(WAITING));
      return;
    }
    if (result.error) {
      body.append(tableProblem(`getSmsConfig failed: ${result.error}`, 'error'));
      return;
    }
    const config = result.data.config || {};
    for (const key of Object.keys(config).sort()) {
      body.append(configRow(body, key, config[key], '', 'getSmsConfig', 'setSmsConfig'));
    }
  }

  async function loadSettings() {
    const body = $('config-table').tBodies[0];
    const results = await Promise.all(state.configKeys.map((key) => callOp('getConfig', { key })));
    if (results.some((r) => r.noSecret)) return;
    if (results.some((r) => r.refused)) {
      body.replaceChildren(tableProblem(WAITING));
      return;
    }
    if (results.length && results.every((r) => r.unreachable)) {
      body.replaceChildren(tableProblem(`getConfig failed: ${results[0].error}`, 'error'));
      return;
    }
    body.replaceChildren(...results.map((result, i) =>
      configRow(body, state.configKeys[i], result.data?.value, result.error, 'getConfig', 'setConfig')));
  }

  function loadConfig() {
    setText($('config-result'), '');
    loadSmsConfig();
    loadSettings();
  }

  function initConfig() {
    $('config-reload').addEventListener('click', loadConfig);
    $('config-add').addEventListener('submit', async (e) => {
      e.preventDefault();
      const key = $('config-add-key').value.trim();
      if (!key) return;
      const result = await act($('config-result'), 'getConfig', { key }, (d) => `${JSON.stringify(d.value)}`);
      if (result.error) return;
      if (!state.configKeys.includes(key)) state.configKeys.push(key);
      $('config-add-key').value = '';
      loadSettings();
    });
  }

  // ---------------------------------------------------------------- OpenAPI helpers
  function resolve(node) {
    let n = node;
    for (let depth = 0; n && n.$ref && depth < 16; depth++) {
      n = n.$ref.slice(2).split('/').reduce((o, part) => (o ? o[part] : undefined), state.doc);
    }
    return n || {};
  }
  const schemaTypes = (schema) => {
    const s = resolve(schema);
    if (s.type) return Array.isArray(s.type) ? s.type : [s.type];
    if (s.anyOf || s.oneOf) return [...new Set((s.anyOf || s.oneOf).flatMap(schemaTypes))];
    return [];
  };

  // A form value as the schema wants it: digits become a number where an
  // integer is allowed, "true"/"false" a boolean where a boolean is.
  function typed(text, schema) {
    const types = schemaTypes(schema);
    if (types.includes('integer') && /^-?\d+$/.test(text)) return Number(text);
    if (types.includes('number') && text.trim() !== '' && !Number.isNaN(Number(text)) && !types.includes('string')) return Number(text);
    if (types.includes('boolean') && (text === 'true' || text === 'false')) return text === 'true';
    return text;
  }

  function fieldFor(name, schema, { required, description, value }) {
    const s = resolve(schema);
    let input;
    if (Array.isArray(s.enum)) {
      input = el('select', { name }, el('option', { value: '', text: '' }), ...s.enum.map((v) => el('option', { value: v, text: v })));
      input.value = value ?? '';
    } else if (schemaTypes(schema).length === 1 && schemaTypes(schema)[0] === 'boolean') {
      input = el('select', { name }, ...['', 'true', 'false'].map((v) => el('option', { value: v, text: v })));
      input.value = value === undefined ? '' : String(value);
    } else {
      input = el('input', { name, value: value === undefined ? '' : String(value), autocomplete: 'off',
                            placeholder: s.examples?.[0] ?? '' });
    }
    input.dataset.name = name;
    const label = el('label', { className: required ? 'required' : '', title: description || s.description || '' },
      el('span', { text: name }), input);
    return { label, input, schema };
  }

  // ---------------------------------------------------------------- GB devices
  const askDestroy = (id, stream) => confirmAction(`Destroy GB device ${id}?`,
    `${stream ? `Its stream ${stream}` : 'Its stream'} ends and its RTP port is given back; registering it again makes a new one.`,
    'Destroy device');

  async function destroyDevice(id, stream) {
    if (!(await askDestroy(id, stream))) {
      setText($('devices-result'), `destroyGBDevice ${id}: cancelled`);
      return;
    }
    await act($('devices-result'), 'destroyGBDevice', { unique_id: id }, () => 'destroyed');
    refreshStreams();
  }

  function renderDevices() {
    const body = $('devices-table').tBodies[0];
    body.replaceChildren();
    if (state.streamsProblem) {
      const text = state.streamsProblem.text === WAITING ? WAITING : 'Unknown while the stream list cannot be read.';
      body.append(el('tr', { className: 'problem' }, el('td', { colspan: 3, className: 'note', text })));
      return;
    }
    const devices = [...state.streams.values()].filter((s) => s.unique_id && s.online);
    if (devices.length === 0) {
      body.append(el('tr', {}, el('td', { colspan: 3, className: 'note', text: 'No GB device.' })));
      return;
    }
    for (const d of devices) {
      const stream = `${d.app}/${d.stream}`;
      body.append(el('tr', { 'data-device': d.unique_id },
        el('td', { text: d.unique_id }), el('td', { text: stream }),
        el('td', {}, el('button', { type: 'button', text: 'Destroy', onclick: () => destroyDevice(d.unique_id, stream) }))));
    }
  }

  function initDevices() {
    const post = state.doc.paths[PLUGIN_PREFIX + 'createGBDevice']?.post;
    const media = post?.requestBody?.content?.['application/json'];
    const schema = resolve(media?.schema);
    const example = Object.values(media?.examples || {})[0]?.value || {};
    const form = $('device-form');
    const fields = Object.entries(schema.properties || {}).map(([name, prop]) =>
      fieldFor(name, prop, { required: (schema.required || []).includes(name), value: example[name] }));
    form.replaceChildren(...fields.map((f) => f.label),
      el('button', { type: 'submit', className: 'primary', text: 'Create' }));
    form.addEventListener('submit', async (e) => {
      e.preventDefault();
      const params = {};
      for (const f of fields) if (f.input.value !== '') params[f.input.dataset.name] = typed(f.input.value, f.schema);
      await act($('devices-result'), 'createGBDevice', params,
        (d) => `created ${d.unique_id}, stream ${d.app}/${d.stream}, RTP port ${d.rtp_port}`);
      refreshStreams();
    });
    $('device-destroy').addEventListener('submit', (e) => {
      e.preventDefault();
      const id = $('device-destroy-id').value.trim();
      const known = [...state.streams.values()].find((s) => s.unique_id === id && s.online);
      destroyDevice(id, known ? `${known.app}/${known.stream}` : '');
    });
  }

  // ---------------------------------------------------------------- events
  function stopEvents(text) {
    state.events.controller?.abort();
    state.events.controller = null;
    if (text) setText($('events-state'), text);
  }

  function startEvents() {
    stopEvents();
    state.events.lastId = ''; // a new secret or a new start: from now on
    const controller = new AbortController();
    state.events.controller = controller;
    readEvents(controller.signal);
  }

  // EventSource cannot send headers: the stream is read with fetch, so that
  // the secret goes in X-Api-Secret and never into a URL.
  async function readEvents(signal) {
    let delay = 1000;
    while (!signal.aborted) {
      setText($('events-state'), 'connecting…');
      try {
        const headers = { Accept: 'text/event-stream' };
        if (state.secret) headers['X-Api-Secret'] = state.secret; // a new secret restarts this loop
        if (state.events.lastId) headers['Last-Event-ID'] = state.events.lastId;
        let response;
        try {
          response = await fetch('/host/messages', { headers, signal, cache: 'no-store' });
        } catch (e) {
          if (!signal.aborted) noteUnreachable(e.message); // no answer at all, not a stream cut short
          throw e;
        }
        noteReachable();
        const type = response.headers.get('Content-Type') || '';
        if (!response.ok || !type.startsWith('text/event-stream')) {
          // a refusal comes as a JSON envelope, with status 200 for the secret
          const text = await response.text();
          let msg = text;
          try { msg = JSON.parse(text).msg || text; } catch { /* plain text */ }
          if (REFUSALS.includes(msg)) {
            noteSecretAnswer(msg);
            setText($('events-state'), WAITING);
            return; // until the secret changes
          }
          setText($('events-state'), `refused (HTTP ${response.status}): ${msg}`, 'error');
        } else {
          await readStream(response.body, signal, () => {
            delay = 1000;
            noteSecretAnswer('');
          });
          if (!signal.aborted) setText($('events-state'), 'stream ended; reconnecting…', 'error');
        }
      } catch (e) {
        if (signal.aborted) return;
        setText($('events-state'), `disconnected (${e.message}); reconnecting…`, 'error');
      }
      await new Promise((resolve) => {
        state.events.wake = resolve;
        sleep(delay, signal).then(resolve);
      });
      state.events.wake = null;
      delay = Math.min(delay * 2, 10000);
    }
  }

  // One record of the stream: its `event:` type, `id:` and `data:` lines.
  function parseRecord(block) {
    const record = { type: '', id: '', data: [], comments: [] };
    for (const line of block.split('\n')) {
      if (line.startsWith(':')) {
        record.comments.push(line.slice(1).trim());
        continue;
      }
      const colon = line.indexOf(':');
      const field = colon < 0 ? line : line.slice(0, colon);
      let value = colon < 0 ? '' : line.slice(colon + 1);
      if (value.startsWith(' ')) value = value.slice(1);
      if (field === 'data') record.data.push(value);
      else if (field === 'event') record.type = value;
      else if (field === 'id') record.id = value;
    }
    return record;
  }

  async function readStream(body, signal, onConnected) {
    const reader = body.getReader();
    const decoder = new TextDecoder();
    let buffer = '';
    signal.addEventListener('abort', () => reader.cancel().catch(() => {}), { once: true });
    for (;;) {
      const { value, done } = await reader.read();
      if (done) return;
      buffer += decoder.decode(value, { stream: true }).replace(/\r\n?/g, '\n');
      let end;
      while ((end = buffer.indexOf('\n\n')) >= 0) {
        const record = parseRecord(buffer.slice(0, end));
        buffer = buffer.slice(end + 2);
        if (record.comments.includes('connected')) {
          onConnected();
          setText($('events-state'), 'connected', 'ok');
        }
        if (record.id) state.events.lastId = record.id;
        if (record.data.length) addEvent(record.type || MEDIA_EVENT, record.id, record.data.join('\n'));
      }
    }
  }

  function eventItem(entry) {
    const item = el('li', { 'data-type': entry.type, 'data-id': entry.id || undefined, className: `type-${entry.type}` },
      el('time', { text: clock(entry.time) }),
      el('span', { className: 'type', text: entry.type }));
    if (entry.kind) item.append(el('span', { className: 'kind', text: entry.kind }));
    item.append(el('code', { text: entry.text }));
    if (entry.id) item.append(el('span', { className: 'id', text: `#${entry.id}` }));
    item.dataset.search = `${entry.type} ${entry.text}`.toLowerCase();
    item.hidden = !matchesFilter(item);
    return item;
  }

  const matchesFilter = (item) => !state.events.filter || item.dataset.search.includes(state.events.filter);

  function addEvent(type, id, text) {
    let kind = '';
    if (type === MEDIA_EVENT) {
      try {
        const parsed = JSON.parse(text);
        if (parsed && typeof parsed.event === 'string') kind = parsed.event;
      } catch { /* shown as it is */ }
    }
    const entry = { time: new Date(), type, id, text, kind };
    if (type === MEDIA_EVENT) refreshStreamsSoon(); // it changes what the stream table shows
    if (state.events.paused) {
      state.events.pending.push(entry);
      if (state.events.pending.length > MAX_EVENTS) state.events.pending.shift();
      $('events-pause').textContent = `Resume (${state.events.pending.length} new)`;
      return;
    }
    showEvent(entry);
  }

  function showEvent(entry) {
    const list = $('events-list');
    list.prepend(eventItem(entry)); // newest first
    while (list.children.length > MAX_EVENTS) list.lastElementChild.remove();
  }

  function initEvents() {
    $('events-filter').addEventListener('input', (e) => {
      state.events.filter = e.target.value.trim().toLowerCase();
      for (const item of $('events-list').children) item.hidden = !matchesFilter(item);
    });
    $('events-pause').addEventListener('click', () => {
      const button = $('events-pause');
      state.events.paused = !state.events.paused;
      button.setAttribute('aria-pressed', String(state.events.paused));
      if (state.events.paused) {
        button.textContent = 'Resume';
      } else {
        button.textContent = 'Pause';
        for (const entry of state.events.pending) showEvent(entry);
        state.events.pending = [];
      }
    });
    $('events-clear').addEventListener('click', () => {
      $('events-list').replaceChildren();
      state.events.pending = [];
      if (state.events.paused) $('events-pause').textContent = 'Resume';
    });
  }

  // ---------------------------------------------------------------- metrics
  // Prometheus text format: `name{label="v",...} value [timestamp]`.
  function parseMetrics(text) {
    const samples = [];
    for (const line of text.split('\n')) {
      if (!line || line.startsWith('#')) continue;
      const m = /^([A-Za-z_:][A-Za-z0-9_:]*)(?:\{(.*)\})?\s+(\S+)/.exec(line);
      if (!m) continue;
      const labels = {};
      for (const l of (m[2] || '').matchAll(/([A-Za-z_][A-Za-z0-9_]*)="((?:[^"\\]|\\.)*)"/g)) {
        labels[l[1]] = l[2].replace(/\\(.)/g, (_, c) => (c === 'n' ? '\n' : c));
      }
      samples.push({ name: m[1], labels, value: Number(m[3]) });
    }
    return samples;
  }

  async function refreshMetrics() {
    const reply = await http('GET', '/metrics', { secret: true });
    if (reply.status !== 200) {
      setText($('metrics-result'), `/metrics: ${replyError(reply)}`, 'error');
      $('metrics-now').textContent = '';
      if (!reply.failure) {
        state.build = null;
        state.metricsLink = null;
        renderStatus();
      }
      return;
    }
    const samples = parseMetrics(reply.text);
    let total = 0, errors = 0, counters = 0;
    const links = [];
    const build = { version: '', commit: '', uptime: null, at: new Date() };
    for (const s of samples) {
      if (s.name === 'kavix_http_requests_total' || s.name === 'kavix_mqtt_requests_total') {
        counters++;
        total += s.value;
        const code = s.labels.code;
        const status = Number(s.labels.status || 0);
        if ((code !== undefined && code !== '0') || status >= 400) errors += s.value;
      } else if (s.name === 'kavix_media_link_up') {
        links.push(s.value >= 1);
      } else if (s.name === 'kavix_build_info') {
        build.version = s.labels.version || '';
        build.commit = s.labels.commit && s.labels.commit !== 'unknown' ? s.labels.commit : '';
      } else if (s.name === 'kavix_host_uptime_seconds' && Number.isFinite(s.value)) {
        build.uptime = s.value;
      }
    }
    state.build = build;
    const up = links.length ? links.every(Boolean) : null;
    if (up === null) state.metricsLink = null;
    else if (!state.metricsLink || state.metricsLink.up !== up) state.metricsLink = { up, since: state.samples.length ? new Date() : null, error: '' };
    renderStatus();
    if (counters === 0) {
      setText($('metrics-result'), 'No request counters in /metrics yet.');
    } else if ($('metrics-result').textContent) {
      setText($('metrics-result'), '');
    }
    const now = Date.now();
    state.samples.push({ t: now, total, errors });
    while (state.samples.length > 2 && state.samples[0].t < now - CHART_WINDOW_MS - METRICS_EVERY_MS) state.samples.shift();
    drawChart();
  }

  function rates() {
    const out = [];
    for (let i = 1; i < state.samples.length; i++) {
      const a = state.samples[i - 1], b = state.samples[i];
      const dt = (b.t - a.t) / 1000;
      if (dt <= 0) continue;
      // a counter that went down: the host restarted and counts from zero
      const dTotal = b.total >= a.total ? b.total - a.total : b.total;
      const dErrors = b.errors >= a.errors ? b.errors - a.errors : b.errors;
      out.push({ t: b.t, req: dTotal / dt, err: dErrors / dt });
    }
    return out;
  }

  function drawChart() {
    const chart = $('chart');
    const W = 600, H = 180, left = 44, right = 8, top = 10, bottom = 22;
    const points = rates();
    const now = Date.now();
    const max = Math.max(1, ...points.map((p) => p.req), ...points.map((p) => p.err));
    const niceMax = (() => { const e = 10 ** Math.floor(Math.log10(max)); return Math.ceil(max / e) * e; })();
    const x = (t) => left + (W - left - right) * (1 - (now - t) / CHART_WINDOW_MS);
    const y = (v) => top + (H - top - bottom) * (1 - v / niceMax);
    const parts = [];
    for (const f of [0, 0.5, 1]) {
      parts.push(svg('line', { x1: left, x2: W - right, y1: y(niceMax * f), y2: y(niceMax * f), class: f === 0 ? 'axis' : 'grid-line' }));
      parts.push(svg('text', { x: left - 6, y: y(niceMax * f) + 4, 'text-anchor': 'end' }, formatRate(niceMax * f)));
    }
    for (const minutes of [10, 5, 0]) {
      parts.push(svg('text', { x: x(now - minutes * 60000), y: H - 6, 'text-anchor': minutes === 10 ? 'start' : minutes === 0 ? 'end' : 'middle' },
                     minutes === 0 ? 'now' : `−${minutes} min`));
    }
    const line = (key, cls) => {
      const shown = points.filter((p) => p.t >= now - CHART_WINDOW_MS);
      if (shown.length === 0) return null;
      const coords = shown.map((p) => `${x(p.t).toFixed(1)},${y(p[key]).toFixed(1)}`);
      if (coords.length === 1) coords.unshift(`${(x(shown[0].t) - 2).toFixed(1)},${y(shown[0][key]).toFixed(1)}`);
      return svg('polyline', { points: coords.join(' '), class: cls });
    };
    parts.push(line('req', 'line-req'), line('err', 'line-err'));
    chart.replaceChildren(...parts.filter(Boolean));
    const last = points[points.length - 1];
    $('metrics-now').textContent = last ? `${formatRate(last.req)} req/s · ${formatRate(last.err)} errors/s` : 'collecting…';
  }

  const formatRate = (v) => (v === 0 ? '0' : v >= 10 ? v.toFixed(0) : v >= 1 ? v.toFixed(1) : v.toFixed(2));

  // ---------------------------------------------------------------- request pane
  // One entry per route, whatever methods it takes; the method is chosen beside it.
  function routes() {
    const list = [];
    for (const [path, item] of Object.entries(state.doc.paths)) {
      const methods = {};
      for (const method of ['get', 'post', 'put', 'delete']) {
        const op = item[method];
        if (!op) continue;
        const types = Object.keys(resolve(op.responses?.['200']).content || {});
        if (types.includes('text/event-stream') || (op.tags || []).includes('console')) continue; // shown elsewhere
        methods[method] = op;
      }
      const names = Object.keys(methods);
      if (names.length) list.push({ path, methods, primary: methods[names[0]] });
    }
    return list;
  }

  const jsonBody = (op) => op?.requestBody?.content?.['application/json'];

  // The fields of one method of a route: query parameters and body members.
  function fieldsOf(op) {
    const fields = [];
    for (const p of op.parameters || []) {
      const param = resolve(p);
      if (param.in !== 'query') continue;
      fields.push({ name: param.name, where: 'query', schema: param.schema, required: param.required, description: param.description });
    }
    const media = jsonBody(op);
    if (media) {
      const schema = resolve(media.schema);
      for (const [name, prop] of Object.entries(schema.properties || {})) {
        if (fields.some((f) => f.name === name)) continue;
        fields.push({ name, where: 'body', schema: prop, required: (schema.required || []).includes(name) });
      }
    }
    return fields;
  }

  // The examples of a route, the same whichever method is chosen: those of
  // the JSON bodies (with the documented query parameters of the same
  // method), then the documented parameter values of a method without them.
  function examplesOf(route) {
    const examples = [];
    const add = (summary, value) => {
      if (!examples.some((e) => JSON.stringify(e.value) === JSON.stringify(value))) examples.push({ summary, value });
    };
    const paramsOf = (op) => Object.fromEntries((op.parameters || []).map(resolve)
      .filter((param) => param.example !== undefined).map((param) => [param.name, param.example]));
    const bodiesOf = (op) => Object.entries(jsonBody(op)?.examples || {})
      .map(([name, ex]) => [name, resolve(ex)]).filter(([, ex]) => ex.value && typeof ex.value === 'object');
    const ops = Object.values(route.methods);
    for (const op of ops) {
      for (const [name, ex] of bodiesOf(op)) add(ex.summary || name, { ...paramsOf(op), ...ex.value });
    }
    for (const op of ops) {
      const params = paramsOf(op);
      if (!bodiesOf(op).length && Object.keys(params).length) add('documented parameter values', params);
    }
    return examples;
  }

  const shellQuote = (text) => `'${text.replace(/'/g, "'\\''")}'`;

  // The same request as a curl command; `secretText` stands for the secret.
  function curlCommand(request, secretText) {
    const parts = ['curl', '-sS'];
    const inferred = request.method === 'GET' || (request.method === 'POST' && request.body !== undefined);
    if (!inferred) parts.push('-X', request.method);
    parts.push(shellQuote(location.origin + request.url));
    if (request.needsSecret) parts.push('-H', shellQuote(`X-Api-Secret: ${secretText}`));
    if (request.contentType) parts.push('-H', shellQuote(`Content-Type: ${request.contentType}`));
    if (request.body !== undefined) parts.push('--data-raw', shellQuote(request.body));
    return parts.join(' ');
  }

  async function copyText(text) {
    try {
      await navigator.clipboard.writeText(text);
      return '';
    } catch (e) {
      // without the Clipboard API (a plain-HTTP page on another machine)
      const area = el('textarea', { className: 'offscreen', 'aria-hidden': 'true' });
      area.value = text;
      document.body.append(area);
      area.select();
      const copied = document.execCommand('copy');
      area.remove();
      return copied ? '' : e.message || 'the browser refused';
    }
  }

  let updateCurl = () => {}; // set once the request pane exists

  function initRequestPane() {
    const select = $('request-op');
    const methodSelect = $('request-method');
    const list = routes();
    const groups = new Map();
    for (const r of list) {
      const tag = (r.primary.tags || ['other'])[0];
      if (!groups.has(tag)) groups.set(tag, el('optgroup', { label: tag }));
      groups.get(tag).append(el('option', { value: r.path, text: r.path }));
    }
    select.replaceChildren(...groups.values());
    const byPath = new Map(list.map((r) => [r.path, r]));
    let route = null;
    let op = null;
    let fields = [];
    let extra = null;
    let examples = [];

    // Fills the fields from an example; members without a field go to `extra`.
    const applyExample = (value) => {
      const rest = { ...value };
      for (const f of fields) {
        const v = value[f.name];
        f.input.value = v === undefined ? '' : typeof v === 'object' ? JSON.stringify(v) : String(v);
        delete rest[f.name];
      }
      if (extra) extra.value = Object.keys(rest).length ? JSON.stringify(rest) : '';
    };

    const renderMethod = () => {
      const kept = Object.fromEntries(fields.map((f) => [f.name, f.input.value]));
      const keptExtra = extra ? extra.value : '';
      const method = methodSelect.value;
      op = route.methods[method];
      $('request-doc').textContent = `${op.summary || ''}${op.description ? ' — ' + op.description : ''}`;
      fields = fieldsOf(op).map((f) => ({
        ...f, ...fieldFor(f.name, f.schema, { required: f.required, description: f.description, value: kept[f.name] }),
      }));
      extra = null;
      if (jsonBody(op)) {
        extra = el('textarea', { name: 'extra', 'aria-label': 'More members (JSON object)', spellcheck: 'false' });
        extra.value = keptExtra;
        extra.placeholder = '{"more": "members"}';
      }
      $('request-fields').replaceChildren(...fields.map((f) => f.label));
      if (extra) $('request-fields').append(el('label', { className: 'full' }, el('span', { text: 'more members (JSON object)' }), extra));
      $('request-send').textContent = `Send ${method.toUpperCase()}`;
      updateCurl();
    };

    const renderRoute = () => {
      route = byPath.get(select.value);
      if (!route) return;
      const methods = Object.keys(route.methods);
      methodSelect.replaceChildren(...methods.map((m) => el('option', { value: m, text: m.toUpperCase() })));
      // a JSON body keeps numbers and booleans; without one, the first method
      methodSelect.value = methods.find((m) => jsonBody(route.methods[m])) || methods[0];
      methodSelect.disabled = methods.length < 2;
      fields = [];
      extra = null;
      renderMethod();
      examples = examplesOf(route);
      const exampleSelect = $('request-example');
      exampleSelect.replaceChildren(...examples.map((ex, i) => el('option', { value: i, text: `example: ${ex.summary}` })));
      exampleSelect.hidden = examples.length === 0;
      if (examples.length) applyExample(examples[0].value);
      updateCurl();
    };

    // The request the form describes, or {error}.
    const buildRequest = () => {
      const method = methodSelect.value.toUpperCase();
      const query = new URLSearchParams();
      const body = {};
      const hasBody = Boolean(jsonBody(op));
      for (const f of fields) {
        const value = f.input.value;
        if (value === '') continue;
        if (f.where === 'query') query.append(f.name, value);
        else body[f.name] = typed(value, f.schema);
      }
      if (extra && extra.value.trim()) {
        try {
          const more = JSON.parse(extra.value);
          if (!more || typeof more !== 'object' || Array.isArray(more)) throw new Error('not an object');
          Object.assign(body, more);
        } catch (err) {
          return { error: `more members: not a JSON object (${err.message})` };
        }
      }
      return {
        method, path: route.path, url: route.path + (query.toString() ? `?${query}` : ''),
        body: hasBody ? JSON.stringify(body) : undefined,
        contentType: hasBody ? 'application/json' : undefined,
        needsSecret: !(Array.isArray(op.security) && op.security.length === 0),
      };
    };

    updateCurl = () => {
      if (!route) return;
      const request = buildRequest();
      $('request-curl').textContent = request.error ? '' : curlCommand(request, state.secret ? SECRET_MASK : 'YOUR-SECRET');
    };

    $('request-example').addEventListener('change', () => {
      applyExample(examples[Number($('request-example').value)]?.value || {});
      updateCurl();
    });
    select.addEventListener('change', renderRoute);
    methodSelect.addEventListener('change', renderMethod);
    $('request-fields').addEventListener('input', updateCurl);
    $('request-fields').addEventListener('change', updateCurl);

    $('request-copy').addEventListener('click', async () => {
      const request = buildRequest();
      if (request.error) {
        setText($('request-status'), request.error, 'error');
        return;
      }
      const failed = await copyText(curlCommand(request, state.secret || 'YOUR-SECRET'));
      if (failed) setText($('request-status'), `could not copy: ${failed}`, 'error');
      else setText($('request-status'), `copied as curl${request.needsSecret && state.secret ? ', with the secret' : ''}`, 'ok');
    });

    $('request-form').addEventListener('submit', async (e) => {
      e.preventDefault();
      if (!route) return;
      const request = buildRequest();
      if (request.error) {
        setText($('request-status'), request.error, 'error');
        return;
      }
      if (request.needsSecret && !state.secret) {
        setText($('request-status'), 'Type the API secret first.', 'error');
        return;
      }
      const { method, path, url } = request;
      setText($('request-status'), `${method} ${path}…`);
      $('request-reply').textContent = '';
      const reply = await http(method, url, { secret: request.needsSecret, body: request.body, contentType: request.contentType });
      const error = replyError(reply);
      const head = reply.failure ? `failed: ${reply.failure}` : `HTTP ${reply.status} ${reply.statusText}`.trim();
      setText($('request-status'), `${method} ${path}: ${head} · ${reply.ms.toFixed(1)} ms${error && !reply.failure ? ' · ' + error : ''}`,
              error ? 'error' : 'ok');
      $('request-reply').textContent = reply.json !== null ? JSON.stringify(reply.json, null, 2) : reply.text.slice(0, 65536);
      const refusal = refusalOf(reply);
      if (refusal) noteSecretAnswer(refusal);
      if (path.startsWith(PLUGIN_PREFIX)) refreshStreamsSoon();
    });
    const preferred = byPath.has(PLUGIN_PREFIX + 'isOnline') ? PLUGIN_PREFIX + 'isOnline' : list[0]?.path;
    if (preferred) select.value = preferred;
    renderRoute();
  }

  // ---------------------------------------------------------------- start
  async function loadDocument() {
    const reply = await http('GET', '/host/openapi.json', { secret: false });
    if (reply.status !== 200 || !reply.json?.paths) {
      throw new Error(`/host/openapi.json: ${replyError(reply) || 'no paths'}`);
    }
    state.doc = reply.json;
    state.configKeys = [...(resolve({ $ref: '#/components/schemas/SettingKey' }).examples || [])];
  }

  function every(ms, fn) {
    fn();
    setInterval(() => { if (!document.hidden) fn(); }, ms);
  }

  async function main() {
    initSecret();
    initEvents();
    initConfig();
    every(HEALTH_EVERY_MS, refreshHealth);
    every(METRICS_EVERY_MS, refreshMetrics);
    $('streams-refresh').addEventListener('click', async () => {
      setText($('streams-result'), 'getMediaList…');
      await refreshStreams();
      if (state.streamsProblem) setText($('streams-result'), '');
      else setText($('streams-result'), `Streams: ${[...state.streams.values()].filter((s) => s.online).length} online.`, 'ok');
    });
    renderStreams();
    renderDevices();
    try {
      await loadDocument();
      initDevices();
      initRequestPane();
    } catch (e) {
      setText($('request-status'), `Could not load the API description: ${e.message}`, 'error');
    }
    if (state.secret) {
      setText($('secret-state'), 'Using the secret typed earlier in this tab.');
      startSession();
    }
  }

  main();
})();

// kavix-host console: plain JavaScript, no build step. Everything the page
// knows about the operations comes from /host/openapi.json; the secret lives
// in this tab's sessionStorage and travels only in the X-Api-Secret header.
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

  const sleep = (ms, signal) =>
    new Promise((resolve) => {
      const timer = setTimeout(resolve, ms);
      signal?.addEventListener('abort', () => { clearTimeout(timer); resolve(); }, { once: true });
    });

  const clock = (date) =>
    date.toLocaleTimeString([], { hour12: false }) + '.' + String(date.getMilliseconds()).padStart(3, '0');

  // ---------------------------------------------------------------- state
  const state = {
    secret: sessionStorage.getItem(SECRET_KEY) || '',
    doc: null,
    streams: new Map(), // "app/stream" -> {app, stream, origin, recording, unique_id, online}
    configKeys: [],
    link: { source: '', up: null, since: null, error: '' },
    lastCallLink: null, // {up, since, error} as seen by this page's own calls
    metricsLink: null, // the same from kavix_media_link_up, when /metrics has it
    secretRefused: false, // the last call was refused for its secret
    events: { controller: null, paused: false, pending: [], filter: '' },
    samples: [],
  };

  // ---------------------------------------------------------------- HTTP
  // One request; never throws. `json` is the parsed body when it is JSON.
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
      return { status: response.status, statusText: response.statusText, ms, text, json,
               contentType: response.headers.get('Content-Type') || '' };
    } catch (e) {
      const ms = performance.now() - started;
      const why = e.name === 'TimeoutError' ? `no answer within ${REQUEST_TIMEOUT_MS / 1000} s` : e.message;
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

  // A plugin operation with a JSON body; notes refusals of the secret and
  // what the calls tell about the media link.
  async function callOp(op, params = {}) {
    if (!state.secret) return { error: 'type the API secret first', reply: null };
    const reply = await http('POST', PLUGIN_PREFIX + op, {
      body: JSON.stringify(params), contentType: 'application/json',
    });
    const error = replyError(reply);
    if (REFUSALS.includes(error)) {
      setText($('secret-state'), `The host refused the secret: ${error}`, 'error');
    } else if (!reply.failure && reply.status === 200) {
      if (state.secretRefused) setText($('secret-state'), 'Secret accepted.', 'ok');
      noteCallLink(error);
    }
    state.secretRefused = REFUSALS.includes(error);
    return { error, reply, data: reply.json };
  }

  // Failures that mean the plugin could not reach the media service.
  const LINK_FAILURES = ['timeout or deferred', 'broken promise', 'rpc client is null'];
  function noteCallLink(error) {
    const up = !LINK_FAILURES.some((f) => error.includes(f));
    const prev = state.lastCallLink;
    if (!prev || prev.up !== up) state.lastCallLink = { up, since: new Date(), error: up ? '' : error };
    if (state.link.source === '' || state.link.source === 'calls') renderLink();
  }

  function describe(op, params) {
    if (params.app !== undefined && params.stream !== undefined) return `${op} ${params.app}/${params.stream}`;
    if (params.key !== undefined) return `${op} ${params.key}`;
    if (params.unique_id !== undefined) return `${op} ${params.unique_id}`;
    return op;
  }

  // Shows "op: success ..." or "op failed: ..." in `target`; returns the call.
  async function act(target, op, params, successText) {
    setText(target, `${describe(op, params)}…`);
    const result = await callOp(op, params);
    if (result.error) setText(target, `${describe(op, params)} failed: ${result.error}`, 'error');
    else setText(target, `${describe(op, params)}: ${successText ? successText(result.data) : result.data.msg}`, 'ok');
    return result;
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
      sessionStorage.setItem(SECRET_KEY, value);
      $('secret-input').value = '';
      setText($('secret-state'), 'Secret set for this tab.');
      startSession();
    });
    $('secret-forget').addEventListener('click', () => {
      state.secret = '';
      sessionStorage.removeItem(SECRET_KEY);
      stopEvents('not connected: no secret');
      setText($('secret-state'), 'Secret forgotten. Type it again to go on.');
    });
  }

  function startSession() {
    refreshStreams();
    loadConfig();
    startEvents();
  }

  // ---------------------------------------------------------------- status bar
  function badge(node, text, kind, title) {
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
    const h = reply.json;
    if (!h || typeof h !== 'object') {
      badge($('status-host'), `host: ${reply.failure ? 'unreachable' : 'HTTP ' + reply.status}`, 'down',
            reply.failure || reply.text.slice(0, 200));
      return;
    }
    badge($('status-host'), reply.status === 200 ? 'host: ok' : `host: ${h.msg || 'HTTP ' + reply.status}`,
          reply.status === 200 ? 'up' : 'down');
    const mqtt = h.mqtt || 'unknown';
    badge($('status-mqtt'), `MQTT: ${mqtt}`, mqtt === 'connected' ? 'up' : mqtt === 'off' ? 'unknown' : 'down');
    const plugins = Array.isArray(h.plugins) ? h.plugins : [];
    badge($('status-plugins'), `plugins: ${plugins.map((p) => p.name).join(', ') || 'none'}`, plugins.length ? '' : 'down',
          plugins.map((p) => `${p.name} ${p.guid || ''}`).join('\n'));
    const links = plugins.map(linkOf).filter(Boolean);
    if (links.length) {
      const down = links.find((l) => !l.up);
      const shown = down || links[0];
      state.link = { source: 'health', ...shown };
    } else if (state.link.source === 'health') {
      state.link = { source: '', up: null, since: null, error: '' };
    }
    renderLink();
  }

  function renderLink() {
    let link = state.link;
    let how = 'reported by /host/health';
    if (link.source === '' || link.source === 'calls') {
      const m = state.metricsLink;
      if (m) { link = { source: 'metrics', ...m }; how = 'from /metrics (kavix_media_link_up)'; }
      else if (state.lastCallLink) { link = { source: 'calls', ...state.lastCallLink }; how = "as this page's last call saw it"; }
    }
    if (link.up === null || link.up === undefined) {
      badge($('status-link'), 'media link: unknown', 'unknown', 'the host reports no link state; it shows after the first call');
      return;
    }
    const since = link.since ? ` since ${link.since.toLocaleString()}` : '';
    const text = `media link: ${link.up ? 'up' : 'down'}${since}${!link.up && link.error ? ` (${link.error})` : ''}`;
    badge($('status-link'), text, link.up ? 'up' : 'down', how);
  }

  // ---------------------------------------------------------------- streams
  async function refreshStreams() {
    const result = await callOp('getMediaList', {});
    if (result.error) {
      setText($('streams-result'), `getMediaList failed: ${result.error}`, 'error');
      return;
    }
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
    renderStreams();
    renderDevices();
    if ($('streams-result').classList.contains('error')) setText($('streams-result'), '');
  }

  const yesNo = (value, yes, no, yesClass) => el('span', { className: value ? yesClass : 'state-no', text: value ? yes : no });

  function renderStreams() {
    const body = $('streams-table').tBodies[0];
    body.replaceChildren();
    if (state.streams.size === 0) {
      body.append(el('tr', {}, el('td', { colspan: 5, className: 'note', text: 'No stream online.' })));
      return;
    }
    const ids = [...state.streams.keys()].sort();
    for (const id of ids) {
      const s = state.streams.get(id);
      const params = { app: s.app, stream: s.stream };
      const button = (label, op, enabled, done) =>
        el('button', {
          type: 'button', text: label, disabled: !enabled, 'data-op': op,
          onclick: async () => {
            await act($('streams-result'), op, params, done);
            refreshStreams();
          },
        });
      // data-label names the cell where narrow screens show rows as cards
      body.append(el('tr', { className: s.online ? '' : 'offline', 'data-stream': id },
        el('td', { className: 'name', text: id }),
        el('td', { 'data-label': 'Origin', text: s.origin || '' }),
        el('td', { 'data-label': 'Online', 'data-field': 'online' }, yesNo(s.online, 'online', 'offline', 'state-yes')),
        el('td', { 'data-label': 'Recording', 'data-field': 'recording' }, yesNo(s.recording, 'recording', 'no', 'state-rec')),
        el('td', { className: 'actions' },
          button('Start record', 'startRecord', s.online && !s.recording, (d) => `recording to ${d.file}`),
          button('Stop record', 'stopRecord', s.online && s.recording, (d) => `stopped, file ${d.file}`),
          button('Close', 'closeStream', s.online, () => 'closed'))));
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
        let newValue;
        try { newValue = inputValue(input, value); } catch (e) {
          setText(target, `${setOp} ${key}: ${e.message}`, 'error');
          return;
        }
        const set = await act(target, setOp, { key, value: newValue });
        if (set.error) return;
        // read it back, so the table shows what the service holds now
        const back = await callOp(getOp, { key });
        if (back.error) {
          setText(target, `${setOp} ${key}: saved, but reading it back failed: ${back.error}`, 'error');
          return;
        }
        setText(target, `${setOp} ${key} = ${JSON.stringify(newValue)}: ${set.data.msg}; read back ${JSON.stringify(back.data.value)}`, 'ok');
        row.replaceWith(configRow(table, key, back.data.value, '', getOp, setOp));
      },
    });
    row.append(el('td', { text: key }), cell, el('td', {}, save));
    return row;
  }

  async function loadSmsConfig() {
    const body = $('sms-config-table').tBodies[0];
    const result = await callOp('getSmsConfig', {});
    body.replaceChildren();
    if (result.error) {
      body.append(el('tr', {}, el('td', { colspan: 3, className: 'note error', text: `getSmsConfig failed: ${result.error}` })));
      return;
    }
    const config = result.data.config || {};
    for (const key of Object.keys(config).sort()) {
      body.append(configRow(body, key, config[key], '', 'getSmsConfig', 'setSmsConfig'));
    }
  }

  async function loadSettings() {
    const body = $('config-table').tBodies[0];
    const rows = await Promise.all(state.configKeys.map(async (key) => {
      const result = await callOp('getConfig', { key });
      return configRow(body, key, result.data?.value, result.error, 'getConfig', 'setConfig');
    }));
    body.replaceChildren(...rows);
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
  function renderDevices() {
    const body = $('devices-table').tBodies[0];
    body.replaceChildren();
    const devices = [...state.streams.values()].filter((s) => s.unique_id && s.online);
    if (devices.length === 0) {
      body.append(el('tr', {}, el('td', { colspan: 3, className: 'note', text: 'No GB device.' })));
      return;
    }
    for (const d of devices) {
      body.append(el('tr', { 'data-device': d.unique_id },
        el('td', { text: d.unique_id }), el('td', { text: `${d.app}/${d.stream}` }),
        el('td', {}, el('button', { type: 'button', text: 'Destroy',
          onclick: async () => {
            await act($('devices-result'), 'destroyGBDevice', { unique_id: d.unique_id }, () => 'destroyed');
            refreshStreams();
          } }))));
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
    $('device-destroy').addEventListener('submit', async (e) => {
      e.preventDefault();
      const id = $('device-destroy-id').value.trim();
      await act($('devices-result'), 'destroyGBDevice', { unique_id: id }, () => 'destroyed');
      refreshStreams();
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
        if (state.secret) headers['X-Api-Secret'] = state.secret;
        const response = await fetch('/host/messages', { headers, signal, cache: 'no-store' });
        const type = response.headers.get('Content-Type') || '';
        if (!response.ok || !type.startsWith('text/event-stream')) {
          // a refusal comes as a JSON envelope, with status 200 for the secret
          const text = await response.text();
          let msg = text;
          try { msg = JSON.parse(text).msg || text; } catch { /* plain text */ }
          setText($('events-state'), `refused (HTTP ${response.status}): ${msg}`, 'error');
          if (REFUSALS.includes(msg)) {
            setText($('secret-state'), `The host refused the secret: ${msg}`, 'error');
            return; // until the secret changes
          }
        } else {
          await readStream(response.body, signal, () => { delay = 1000; });
          if (!signal.aborted) setText($('events-state'), 'stream ended; reconnecting…', 'error');
        }
      } catch (e) {
        if (signal.aborted) return;
        setText($('events-state'), `disconnected (${e.message}); reconnecting…`, 'error');
      }
      await sleep(delay, signal);
      delay = Math.min(delay * 2, 10000);
    }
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
        const block = buffer.slice(0, end);
        buffer = buffer.slice(end + 2);
        const data = [];
        for (const line of block.split('\n')) {
          if (line.startsWith(':')) {
            if (line.startsWith(': connected')) {
              onConnected();
              setText($('events-state'), 'connected', 'ok');
            }
          } else if (line.startsWith('data:')) {
            data.push(line.slice(line.startsWith('data: ') ? 6 : 5));
          }
        }
        if (data.length) addEvent(data.join('\n'));
      }
    }
  }

  function eventItem(entry) {
    const item = el('li', {}, el('time', { text: clock(entry.time) }));
    if (entry.kind) item.append(el('span', { className: 'kind', text: entry.kind }));
    item.append(el('code', { text: entry.text }));
    item.dataset.search = entry.text.toLowerCase();
    item.hidden = !matchesFilter(item);
    return item;
  }

  const matchesFilter = (item) => !state.events.filter || item.dataset.search.includes(state.events.filter);

  function addEvent(text) {
    let kind = '';
    try {
      const parsed = JSON.parse(text);
      if (parsed && typeof parsed.event === 'string') kind = parsed.event;
    } catch { /* a reply or other text: shown as it is */ }
    const entry = { time: new Date(), text, kind };
    if (kind) refreshStreamsSoon(); // a media event changes what the stream table shows
    if (state.events.paused) {
      state.events.pending.push(entry);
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
      return;
    }
    const samples = parseMetrics(reply.text);
    let total = 0, errors = 0, counters = 0;
    const links = [];
    for (const s of samples) {
      if (s.name === 'kavix_http_requests_total' || s.name === 'kavix_mqtt_requests_total') {
        counters++;
        total += s.value;
        const code = s.labels.code;
        const status = Number(s.labels.status || 0);
        if ((code !== undefined && code !== '0') || status >= 400) errors += s.value;
      } else if (s.name === 'kavix_media_link_up') {
        links.push(s.value >= 1);
      }
    }
    const up = links.length ? links.every(Boolean) : null;
    if (up === null) state.metricsLink = null;
    else if (!state.metricsLink || state.metricsLink.up !== up) state.metricsLink = { up, since: state.samples.length ? new Date() : null, error: '' };
    renderLink();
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
  function operations() {
    const ops = [];
    for (const [path, item] of Object.entries(state.doc.paths)) {
      for (const method of ['get', 'post', 'put', 'delete']) {
        const op = item[method];
        if (!op) continue;
        const types = Object.keys(op.responses?.['200']?.content || resolve(op.responses?.['200']).content || {});
        if (types.includes('text/event-stream') || (op.tags || []).includes('console')) continue; // shown elsewhere
        ops.push({ path, method, op, id: op.operationId || `${method} ${path}` });
      }
    }
    return ops;
  }

  function initRequestPane() {
    const select = $('request-op');
    const ops = operations();
    const groups = new Map();
    for (const o of ops) {
      const tag = (o.op.tags || ['other'])[0];
      if (!groups.has(tag)) groups.set(tag, el('optgroup', { label: tag }));
      groups.get(tag).append(el('option', { value: o.id, text: `${o.method.toUpperCase()} ${o.path}` }));
    }
    select.replaceChildren(...groups.values());
    const byId = new Map(ops.map((o) => [o.id, o]));
    let current = null;
    let fields = [];
    let extra = null;

    const render = () => {
      current = byId.get(select.value);
      if (!current) return;
      const { op, method } = current;
      $('request-doc').textContent = `${op.summary || ''}${op.description ? ' — ' + op.description : ''}`;
      fields = [];
      for (const p of op.parameters || []) {
        const param = resolve(p);
        fields.push({ where: 'query', ...fieldFor(param.name, param.schema, { required: param.required, description: param.description, value: param.example }) });
      }
      const media = op.requestBody?.content?.['application/json'];
      const examples = Object.entries(media?.examples || {});
      if (media) {
        const schema = resolve(media.schema);
        const first = examples[0]?.[1]?.value || {};
        for (const [name, prop] of Object.entries(schema.properties || {})) {
          fields.push({ where: 'body', ...fieldFor(name, prop, { required: (schema.required || []).includes(name), value: first[name] }) });
        }
        const known = new Set(Object.keys(schema.properties || {}));
        const rest = Object.fromEntries(Object.entries(first).filter(([k]) => !known.has(k)));
        extra = el('textarea', { name: 'extra', 'aria-label': 'More members (JSON object)', spellcheck: 'false' });
        extra.value = Object.keys(rest).length ? JSON.stringify(rest) : '';
        extra.placeholder = '{"more": "members"}';
      } else {
        extra = null;
      }
      const exampleSelect = $('request-example');
      exampleSelect.replaceChildren(...examples.map(([name, ex]) => el('option', { value: name, text: `example: ${ex.summary || name}` })));
      exampleSelect.hidden = examples.length === 0;
      $('request-fields').replaceChildren(...fields.map((f) => f.label));
      if (extra) $('request-fields').append(el('label', { className: 'full' }, el('span', { text: 'more members (JSON object)' }), extra));
      // method shown on the button: GET or POST
      $('request-send').textContent = `Send ${method.toUpperCase()}`;
    };

    $('request-example').addEventListener('change', () => {
      const media = current?.op.requestBody?.content?.['application/json'];
      const value = media?.examples?.[$('request-example').value]?.value || {};
      const rest = { ...value };
      for (const f of fields) {
        if (f.where !== 'body') continue;
        f.input.value = value[f.input.dataset.name] === undefined ? '' : String(value[f.input.dataset.name]);
        delete rest[f.input.dataset.name];
      }
      if (extra) extra.value = Object.keys(rest).length ? JSON.stringify(rest) : '';
    });
    select.addEventListener('change', render);
    $('request-form').addEventListener('submit', async (e) => {
      e.preventDefault();
      if (!current) return;
      const { path, method, op } = current;
      const query = new URLSearchParams();
      const body = {};
      for (const f of fields) {
        const value = f.input.value;
        if (value === '') continue;
        if (f.where === 'query') query.append(f.input.dataset.name, value);
        else body[f.input.dataset.name] = typed(value, f.schema);
      }
      if (extra && extra.value.trim()) {
        try {
          const more = JSON.parse(extra.value);
          if (!more || typeof more !== 'object' || Array.isArray(more)) throw new Error('not an object');
          Object.assign(body, more);
        } catch (err) {
          setText($('request-status'), `more members: not a JSON object (${err.message})`, 'error');
          return;
        }
      }
      const needsSecret = !(Array.isArray(op.security) && op.security.length === 0);
      if (needsSecret && !state.secret) {
        setText($('request-status'), 'Type the API secret first.', 'error');
        return;
      }
      const url = path + (query.toString() ? `?${query}` : '');
      setText($('request-status'), `${method.toUpperCase()} ${path}…`);
      $('request-reply').textContent = '';
      const hasBody = method !== 'get' && op.requestBody;
      const reply = await http(method.toUpperCase(), url, {
        secret: needsSecret,
        body: hasBody ? JSON.stringify(body) : undefined,
        contentType: hasBody ? 'application/json' : undefined,
      });
      const error = replyError(reply);
      const head = reply.failure ? `failed: ${reply.failure}` : `HTTP ${reply.status} ${reply.statusText}`.trim();
      setText($('request-status'), `${method.toUpperCase()} ${path}: ${head} · ${reply.ms.toFixed(1)} ms${error && !reply.failure ? ' · ' + error : ''}`,
              error ? 'error' : 'ok');
      $('request-reply').textContent = reply.json !== null ? JSON.stringify(reply.json, null, 2) : reply.text.slice(0, 65536);
      if (REFUSALS.includes(error)) setText($('secret-state'), `The host refused the secret: ${error}`, 'error');
      if (path.startsWith(PLUGIN_PREFIX)) refreshStreamsSoon();
    });
    const preferred = byId.has('isOnline') ? 'isOnline' : ops[0]?.id;
    if (preferred) select.value = preferred;
    render();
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
      await refreshStreams();
      if (!$('streams-result').classList.contains('error')) setText($('streams-result'), `Streams: ${[...state.streams.values()].filter((s) => s.online).length} online.`, 'ok');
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

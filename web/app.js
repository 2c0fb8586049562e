// The stand-in's web page: the host's sessions and a terminal on one of them.
//
// It talks to the stand-in over one WebSocket (/ws/viewer, with the key this
// page was opened with). Binary messages are terminal bytes: the session's
// output one way, keystrokes the other. Text messages are JSON:
//   to the stand-in:   open {session_id ("" for a new one), cols, rows},
//                      resize {cols, rows}, close, detach
//   from the stand-in: state {online, host_id, sessions}, attached {session_id},
//                      reset {note}, ended {session_id, exit_code},
//                      gone {session_id}, notice {text}
// The session shown is kept in the address (&session=ID), so that a reload
// opens it again, with its scrollback.
'use strict';

(() => {
  const params = new URLSearchParams(location.search);
  const key = params.get('key') || '';
  let wanted = params.get('session') || '';  // the session to open (again)
  let current = '';  // the session this tab shows
  let online = false;
  let sessions = [];
  let socket = null;
  let retry = 1000;

  const $ = (id) => document.getElementById(id);
  const term = new Terminal({
    cursorBlink: true,
    scrollback: 5000,
    allowProposedApi: true,  // the Unicode 11 widths
    fontFamily: '"DejaVu Sans Mono", "Liberation Mono", monospace',
    fontSize: 14,
    lineHeight: 1.2,  // room for the underscore below the baseline
  });
  const fit = new FitAddon.FitAddon();
  term.loadAddon(fit);
  // Emoji and East Asian widths as the host's C library counts them, so
  // that the cursor stays where the shell thinks it is.
  term.loadAddon(new Unicode11Addon.Unicode11Addon());
  term.unicode.activeVersion = '11';
  term.open($('terminal'));
  window.term = term;  // for tests: they read what it shows through its buffer
  const encoder = new TextEncoder();

  function send(obj) {
    if (socket && socket.readyState === WebSocket.OPEN) socket.send(JSON.stringify(obj));
  }
  // Keystrokes go in pieces of at most 16 KiB: the stand-in takes messages
  // of up to 64 KiB, and a paste may be larger.
  const kInputPiece = 16 * 1024;
  function sendBytes(bytes) {
    if (!current || !socket || socket.readyState !== WebSocket.OPEN) return;
    for (let at = 0; at < bytes.length; at += kInputPiece) {
      socket.send(bytes.subarray(at, at + kInputPiece));
    }
  }
  function notice(text) {
    $('notice').textContent = text || '';
  }
  function setAddress() {
    const p = new URLSearchParams();
    p.set('key', key);
    if (wanted) p.set('session', wanted);
    history.replaceState(null, '', '?' + p.toString());
  }

  function open(id) {
    notice('');
    send({type: 'open', session_id: id, cols: term.cols, rows: term.rows});
  }

  term.onData((data) => sendBytes(encoder.encode(data)));
  term.onBinary((data) => sendBytes(Uint8Array.from(data, (c) => c.charCodeAt(0) & 0xff)));
  term.onResize(({cols, rows}) => {
    send({type: 'resize', cols, rows});
    showSizes();
  });

  let fitPending = false;
  function refit() {
    if (fitPending) return;
    fitPending = true;
    requestAnimationFrame(() => {
      fitPending = false;
      if (fit.proposeDimensions()) fit.fit();
    });
  }
  window.addEventListener('resize', refit);
  new ResizeObserver(refit).observe($('terminal'));
  fit.fit();

  $('new').addEventListener('click', () => open(''));
  $('close').addEventListener('click', () => {
    if (current) send({type: 'close'});
  });

  function age(createdAt) {
    // Fractions beyond milliseconds are cut for Date.parse.
    const t = Date.parse(String(createdAt).replace(/(\.\d{3})\d+/, '$1'));
    if (isNaN(t)) return '';
    const s = Math.max(0, Math.floor((Date.now() - t) / 1000));
    if (s < 60) return s + 's';
    if (s < 3600) return Math.floor(s / 60) + 'm';
    if (s < 86400) return Math.floor(s / 3600) + 'h' + String(Math.floor(s % 3600 / 60)).padStart(2, '0');
    return Math.floor(s / 86400) + 'd';
  }

  function showSizes() {
    const mine = term.cols + '×' + term.rows;
    const s = sessions.find((e) => e.id === current);
    $('sizes').textContent = current && s && s.cols ?
      'this tab ' + mine + ' · session ' + s.cols + '×' + s.rows :
      'this tab ' + mine;
  }

  function render() {
    const body = $('sessions').tBodies[0];
    body.replaceChildren();
    for (const s of sessions) {
      const tr = document.createElement('tr');
      tr.dataset.id = s.id;
      if (s.id === current) tr.className = 'current';
      const cells = [s.id, s.cols + '×' + s.rows, String(s.viewers), age(s.created_at)];
      cells.forEach((text, i) => {
        const td = document.createElement('td');
        td.textContent = text;
        if (i === 0) {
          td.className = 'id';
          td.title = s.id + (s.shell ? ' (' + s.shell + ')' : '');
        }
        tr.appendChild(td);
      });
      tr.addEventListener('click', () => open(s.id));
      body.appendChild(tr);
    }
    $('nosessions').hidden = sessions.length > 0;
    $('current').textContent = current ? 'session ' + current : 'no session open';
    $('close').disabled = !current || !online;
    $('new').disabled = !online;
    $('offline').hidden = online || !socket || socket.readyState !== WebSocket.OPEN;
    $('sessions').classList.toggle('stale', !online);  // the last known, while offline
    $('link').textContent = online ? 'online' : 'offline';
    $('link').className = 'state ' + (online ? 'online' : 'offline');
    showSizes();
  }
  setInterval(render, 10000);  // the ages

  function ended(text) {
    current = '';
    wanted = '';
    setAddress();
    term.write('\r\n\x1b[0m' + text + '\r\n');
    notice(text);
    render();
  }

  function onMessage(m) {
    switch (m.type) {
      case 'state':
        online = m.online;
        sessions = m.sessions || [];
        $('host').textContent = 'host ' + m.host_id;
        render();
        break;
      case 'attached':
        current = m.session_id;
        wanted = current;
        setAddress();
        term.reset();
        term.focus();
        render();
        break;
      case 'reset':  // the agent sends the scrollback again
        term.reset();
        notice(m.note || '');
        break;
      case 'ended':
        ended('[session ended with exit code ' + m.exit_code + ']');
        break;
      case 'gone':
        ended('[no session ' + m.session_id + ' on the host]');
        break;
      case 'notice':
        notice(m.text);
        break;
    }
  }

  function connect() {
    const ws = new WebSocket('ws://' + location.host + '/ws/viewer?key=' + encodeURIComponent(key));
    ws.binaryType = 'arraybuffer';
    socket = ws;
    ws.onopen = () => {
      retry = 1000;
      $('link').textContent = 'connected';
      if (wanted) open(wanted);
    };
    ws.onmessage = (ev) => {
      if (ev.data instanceof ArrayBuffer) {
        term.write(new Uint8Array(ev.data));
      } else {
        onMessage(JSON.parse(ev.data));
      }
    };
    ws.onclose = (ev) => {
      online = false;
      current = '';
      render();
      $('link').textContent = 'stand-in unreachable' + (ev.reason ? ': ' + ev.reason : '');
      $('link').className = 'state offline';
      setTimeout(connect, retry);
      retry = Math.min(retry * 2, 8000);
    };
  }
  if (!key) {
    $('link').textContent = 'no key in this address: open the one the stand-in printed';
  } else {
    connect();
  }
})();

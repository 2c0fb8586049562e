// The reference peer of the gateway benchmark: a PTY served over a
// WebSocket. Each connection gets /bin/sh on a PTY of its own, 80x24; the
// shell's output goes out as binary messages as it comes, and every message
// received is typed into the PTY. It prints "listening PORT" once it listens
// on a loopback port of the system's choosing. Never part of the product.
'use strict';
const pty = require('node-pty');
const { WebSocketServer } = require('ws');

const server = new WebSocketServer({ host: '127.0.0.1', port: 0, perMessageDeflate: false });
server.on('listening', () => {
  process.stdout.write('listening ' + server.address().port + '\n');
});
server.on('connection', (ws) => {
  const term = pty.spawn('/bin/sh', [], {
    name: process.env.TERM || 'xterm-256color',
    cols: 80,
    rows: 24,
    cwd: process.env.HOME,
    env: process.env,
    encoding: null,
  });
  term.onData((data) => ws.send(data, { binary: true }));
  term.onExit(() => ws.close());
  ws.on('message', (data) => term.write(data));
  ws.on('close', () => term.kill());
});

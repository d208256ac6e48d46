// Client side of the in-process Socket.IO tests: drives socket.io-client against a port and prints
// one JSON line with what it saw. Usage: node socketio_live_client.mjs PORT SCENARIO
import { createRequire } from 'node:module';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

const SOURCE_DIR = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const require = createRequire(path.join(SOURCE_DIR, 'web/package.json'));
const { io } = require('socket.io-client');

const [port, scenario] = process.argv.slice(2);
const url = `http://127.0.0.1:${port}`;
const bail = setTimeout(() => finish({ error: 'timed out' }), 8000);

function finish(result) {
  clearTimeout(bail);
  process.stdout.write(JSON.stringify(result) + '\n');
  process.exit(0);
}

const once = (socket, event) => new Promise((resolve) => socket.once(event, (...a) => resolve(a)));

async function broadcast() {
  // Mixed transports; the last client triggers the broadcast once everyone is in.
  const clients = [];
  for (let i = 0; i < 6; i++) {
    const transports = i % 2 ? ['polling'] : ['websocket'];
    clients.push(io(url, { forceNew: true, reconnection: false, transports }));
  }
  await Promise.all(clients.map((c) => once(c, 'connect')));
  const news = clients.map(() => []);
  clients.forEach((c, i) => c.on('news', (...args) => news[i].push(args)));
  const all = Promise.all(clients.map((c) => once(c, 'news')));
  clients[5].emit('shout', { from: 5 }, Buffer.from([7, 8]));
  await all;
  await new Promise((r) => setTimeout(r, 100)); // any duplicate would arrive by now
  finish({
    news: news.map((list) =>
      list.map((args) => args.map((a) => (Buffer.isBuffer(a) ? { bytes: [...a] } : a)))
    ),
  });
}

async function drop() {
  const socket = io(url, { forceNew: true, transports: ['websocket'], reconnectionDelay: 50,
    reconnectionDelayMax: 100 });
  await once(socket, 'connect');
  const first = socket.id;
  const disconnected = once(socket, 'disconnect');
  socket.emit('drop');
  const [reason] = await disconnected;
  await once(socket, 'connect');
  const [echo] = await new Promise((resolve) => {
    socket.once('pong', (...a) => resolve(a));
    socket.emit('ping', 'again');
  });
  finish({ reason, changed: socket.id !== first, echo });
}

async function serverAck() {
  const socket = io(url, { forceNew: true, reconnection: false, transports: ['websocket'] });
  socket.on('ask', (a, b, reply) => reply(b, a, Buffer.from([1])));
  await once(socket, 'connect');
  const answered = once(socket, 'answer');
  socket.emit('go');
  const [reply] = await answered;
  finish({ reply });
}

const scenarios = { broadcast, drop, serverAck };
scenarios[scenario]().catch((e) => finish({ error: String(e) }));

// The conformance server's /socket.io/ endpoint: raw protocol exchanges and the npm socket.io-client.
import { describe, test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import {
  BUILD_DIR, require, sleep, startConformanceServer as startServer, withTimeout,
} from './support.mjs';
const { io } = require('socket.io-client');
const WebSocket = require('ws');

let server;
let port;

before(async () => {
  ({ child: server, port } = await startServer());
});
after(() => server.kill());

// A raw WebSocket whose messages (pings left out) are queued for next().
async function rawSocket() {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/socket.io/?EIO=4&transport=websocket`);
  ws.binaryType = 'nodebuffer';
  const queue = [];
  const waiters = [];
  const closed = new Promise((resolve) => ws.on('close', resolve));
  ws.on('error', () => {});
  ws.on('message', (data, isBinary) => {
    const m = isBinary ? Buffer.from(data) : data.toString();
    if (m === '2') return ws.send('3'); // answer heartbeats
    if (waiters.length) waiters.shift()(m);
    else queue.push(m);
  });
  const next = (ms = 2000) =>
    withTimeout(
      new Promise((resolve) => (queue.length ? resolve(queue.shift()) : waiters.push(resolve))),
      ms,
      'message'
    );
  const open = await next(); // Engine.IO handshake
  assert.ok(open.startsWith('0'));
  return { ws, next, closed: () => withTimeout(closed, 3000, 'close') };
}

async function joined(connect = '40') {
  const s = await rawSocket();
  s.ws.send(connect);
  assert.match(await s.next(), /^40/);
  assert.match(await s.next(), /"auth"/);
  return s;
}

describe('raw Socket.IO packets over WebSocket', () => {
  const connectCases = [
    ['40', '40', '42["auth",{}]'],
    ['40{"token":"123"}', '40', '42["auth",{"token":"123"}]'],
    ['40/custom,', '40/custom,', '42/custom,["auth",{}]'],
    ['40/custom', '40/custom,', '42/custom,["auth",{}]'],
    ['40/custom,{"token":"abc"}', '40/custom,', '42/custom,["auth",{"token":"abc"}]'],
  ];
  for (const [send, prefix, auth] of connectCases) {
    test(`CONNECT ${send}: handshake with only sid, then auth`, async () => {
      const s = await rawSocket();
      s.ws.send(send);
      const reply = await s.next();
      assert.ok(reply.startsWith(prefix), reply);
      const handshake = JSON.parse(reply.slice(prefix.length));
      assert.deepEqual(Object.keys(handshake), ['sid']);
      assert.equal(typeof handshake.sid, 'string');
      assert.equal(await s.next(), auth);
      s.ws.close();
    });
  }

  test('an unknown namespace is refused and the session stays open', async () => {
    const s = await rawSocket();
    s.ws.send('40/random');
    assert.equal(await s.next(), '44/random,{"message":"Invalid namespace"}');
    s.ws.send('40');
    assert.match(await s.next(), /^40\{"sid":/);
    s.ws.close();
  });

  const closingCases = [
    ['an invalid handshake', null, '4abc'],
    ['an unknown packet type', '40', '4abc'],
    ['a payload that is not an array', '40', '42{}'],
    ['an invalid ack id', '40', '42abc["message-with-ack",1,"2",{"3":[false]}]'],
    ['a CONNECT payload that is not an object', null, '40"token"'],
    ['an event for a namespace not joined', '40', '42/custom,["message"]'],
  ];
  for (const [what, connect, bad] of closingCases) {
    test(`${what} closes the connection`, async () => {
      const s = connect ? await joined(connect) : await rawSocket();
      s.ws.send(bad);
      await s.closed();
    });
  }

  test('no CONNECT within the connect timeout closes the connection', async () => {
    const s = await rawSocket();
    const start = Date.now();
    await s.closed();
    const waited = Date.now() - start;
    assert.ok(waited >= 900 && waited < 2500, `closed after ${waited} ms`);
  });

  test('DISCONNECT from the main namespace closes the connection', async () => {
    const s = await joined();
    s.ws.send('41');
    await s.closed();
  });

  test('leaving a custom namespace keeps the main one', async () => {
    const s = await joined();
    s.ws.send('40/custom');
    assert.match(await s.next(), /^40\/custom,/);
    assert.equal(await s.next(), '42/custom,["auth",{}]');
    s.ws.send('41/custom');
    s.ws.send('42["message","message to main namespace"]');
    assert.equal(await s.next(), '42["message-back","message to main namespace"]');
    s.ws.close();
  });

  test('plain and binary messages and acks come back', async () => {
    const s = await joined();
    s.ws.send('42["message",1,"2",{"3":[true]}]');
    assert.equal(await s.next(), '42["message-back",1,"2",{"3":[true]}]');

    s.ws.send('452-["message",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
    s.ws.send(Uint8Array.from([1, 2, 3]));
    s.ws.send(Uint8Array.from([4, 5, 6]));
    assert.equal(await s.next(), '452-["message-back",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
    assert.deepEqual(await s.next(), Buffer.from([1, 2, 3]));
    assert.deepEqual(await s.next(), Buffer.from([4, 5, 6]));

    s.ws.send('42456["message-with-ack",1,"2",{"3":[false]}]');
    assert.equal(await s.next(), '43456[1,"2",{"3":[false]}]');

    s.ws.send('452-789["message-with-ack",{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
    s.ws.send(Uint8Array.from([1, 2, 3]));
    s.ws.send(Uint8Array.from([4, 5, 6]));
    assert.equal(await s.next(), '462-789[{"_placeholder":true,"num":0},{"_placeholder":true,"num":1}]');
    assert.deepEqual(await s.next(), Buffer.from([1, 2, 3]));
    assert.deepEqual(await s.next(), Buffer.from([4, 5, 6]));
    s.ws.close();
  });
});

describe('raw Socket.IO packets over HTTP long-polling', () => {
  test('connect, event and binary ack in polling payloads', async () => {
    const base = `http://127.0.0.1:${port}/socket.io/?EIO=4&transport=polling`;
    const open = await (await fetch(base)).text();
    const { sid } = JSON.parse(open.slice(1));
    const url = `${base}&sid=${sid}`;
    const post = async (body) => assert.equal((await fetch(url, { method: 'POST', body })).status, 200);
    // Everything queued so far, pings answered, split on the record separator.
    const poll = async () => {
      const packets = (await (await fetch(url)).text()).split('\x1e');
      return packets.filter((p) => p !== '2');
    };
    await post('40{"token":"p"}');
    const connected = await poll();
    assert.match(connected[0], /^40\{"sid":"[^"]+"\}$/);
    const rest = connected.length > 1 ? connected.slice(1) : await poll();
    assert.deepEqual(rest, ['42["auth",{"token":"p"}]']);
    await post(['452-7["message-with-ack",{"_placeholder":true,"num":0},{"x":{"_placeholder":true,"num":1}}]',
      'b' + Buffer.from([9, 8]).toString('base64'), 'b' + Buffer.from([0]).toString('base64'),
      '42["message","é"]'].join('\x1e'));
    let got = [];
    while (got.length < 4) got = got.concat(await poll());
    assert.deepEqual(got, ['462-7[{"_placeholder":true,"num":0},{"x":{"_placeholder":true,"num":1}}]',
      'bCQg=', 'bAA==', '42["message-back","é"]']);
  });
});

function connectClient(opts = {}, nsp = '') {
  const socket = io(`http://127.0.0.1:${port}${nsp}`, { forceNew: true, reconnection: false, ...opts });
  const auth = new Promise((resolve) => socket.once('auth', resolve));
  const connected = new Promise((resolve, reject) => {
    socket.once('connect', resolve);
    socket.once('connect_error', reject);
  });
  return { socket, auth, connected };
}

describe('socket.io-client against the harness', () => {
  const modes = [
    ['websocket only', { transports: ['websocket'] }, 'websocket'],
    ['polling only', { transports: ['polling'] }, 'polling'],
    ['polling upgraded to websocket', { transports: ['polling', 'websocket'] }, 'websocket'],
  ];
  for (const [name, opts, finalTransport] of modes) {
    test(`${name}: auth, events with binary, acks`, async () => {
      const { socket, auth, connected } = connectClient({ ...opts, auth: { token: name } });
      await withTimeout(connected, 3000, 'connect');
      assert.deepEqual(await withTimeout(auth, 2000, 'auth'), { token: name });

      const bin = Buffer.from([0, 1, 2, 253, 254, 255]);
      const back = new Promise((resolve) => socket.once('message-back', (...args) => resolve(args)));
      socket.emit('message', 'text', 42, { nested: [bin, { deep: bin }] }, 'é日本');
      const args = await withTimeout(back, 2000, 'message-back');
      assert.equal(args[0], 'text');
      assert.equal(args[1], 42);
      assert.deepEqual(Buffer.from(args[2].nested[0]), bin);
      assert.deepEqual(Buffer.from(args[2].nested[1].deep), bin);
      assert.equal(args[3], 'é日本');

      const acked = await withTimeout(socket.timeout(2000).emitWithAck('message-with-ack', { a: 1 }, bin), 3000, 'ack');
      assert.deepEqual(acked, { a: 1 });
      // A binary argument in the reply comes back as bytes.
      const both = await new Promise((resolve) => socket.emit('message-with-ack', 'x', bin, (...r) => resolve(r)));
      assert.equal(both[0], 'x');
      assert.deepEqual(Buffer.from(both[1]), bin);

      // Ordering across a burst.
      const seen = [];
      const done = new Promise((resolve) =>
        socket.on('message-back', (n) => {
          seen.push(n);
          if (seen.length === 200) resolve();
        })
      );
      for (let i = 0; i < 200; i++) socket.emit('message', i);
      await withTimeout(done, 5000, 'burst');
      assert.deepEqual(seen, [...Array(200).keys()]);

      if (opts.transports.length > 1) await withTimeout(new Promise((r) => {
        if (socket.io.engine.transport.name === 'websocket') r();
        else socket.io.engine.once('upgrade', r);
      }), 3000, 'upgrade');
      assert.equal(socket.io.engine.transport.name, finalTransport);
      socket.disconnect();
    });
  }

  test('the custom namespace reports auth; an unknown one is refused', async () => {
    const custom = connectClient({ transports: ['websocket'], auth: { k: 'v' } }, '/custom');
    await withTimeout(custom.connected, 3000, 'connect /custom');
    assert.deepEqual(await withTimeout(custom.auth, 2000, 'auth'), { k: 'v' });
    custom.socket.disconnect();

    const random = connectClient({ transports: ['websocket'] }, '/random');
    await assert.rejects(withTimeout(random.connected, 3000, 'refusal'), /Invalid namespace/);
    random.socket.disconnect();
  });

  test('clients reconnect when the server goes away and comes back on the same port', async () => {
    const second = await startServer();
    const socket = io(`http://127.0.0.1:${second.port}`, {
      forceNew: true, transports: ['websocket'], reconnectionDelay: 50, reconnectionDelayMax: 100,
    });
    try {
      await withTimeout(new Promise((r) => socket.once('connect', r)), 3000, 'connect');
      const firstId = socket.id;
      const reason = new Promise((r) => socket.once('disconnect', r));
      second.child.kill();
      assert.equal(await withTimeout(reason, 3000, 'disconnect'), 'transport close');
      const again = spawn(path.join(BUILD_DIR, 'sio_conformance_server'), ['--port', String(second.port)], {
        stdio: ['ignore', 'ignore', 'inherit'],
      });
      try {
        await withTimeout(new Promise((r) => socket.once('connect', r)), 5000, 'reconnect');
        assert.notEqual(socket.id, firstId);
        const back = new Promise((r) => socket.once('message-back', r));
        socket.emit('message', 'after');
        assert.equal(await withTimeout(back, 2000, 'message-back'), 'after');
      } finally {
        again.kill();
      }
    } finally {
      socket.disconnect();
    }
  });
});

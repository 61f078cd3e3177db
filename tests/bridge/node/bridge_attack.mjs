// Clients of `moxel bridge` that try to make it hold more than its bounds
// allow, for the C++ tests (tests/bridge/bridge_bounds_test.cpp): each
// attack runs on plain `ws` sockets, with raw frames where `ws` would not
// write them, and prints one JSON line per event on stdout.
//
//   node bridge_attack.mjs URL ATTACK [--clients N] [options]
//
// Attacks:
//   subscriptions --ids N --per-frame M   N subscriptions to the first channel
//                                         advertised, M per subscribe frame
//   channels --count N --per-frame M      N client channels advertised on a
//                                         topic the bridge does not let clients
//                                         publish on, M per advertise frame
//   pings --seconds S                     pings as fast as the socket takes
//                                         them for S seconds, never reading
//   unfinished --claim BYTES --send BYTES one binary frame that says BYTES
//                                         long, of which SEND are sent
//
// Events: {"event":"attacking", client} when a client begins,
// {"event":"sent", client} once its attack is written,
// {"event":"close", client, code} when the bridge ended its connection
// (code 1006: without a close frame), {"event":"done"} when every client's
// connection ended; the test ends the process when it is done with it.

import WebSocket from "ws";
import { randomBytes } from "node:crypto";

const subprotocol = "foxglove.websocket.v1";

const [url, attack, ...rest] = process.argv.slice(2);
function option(name, fallback) {
  const at = rest.indexOf(`--${name}`);
  return at >= 0 ? Number(rest[at + 1]) : fallback;
}
if (url === undefined || attack === undefined) {
  process.stderr.write("usage: node bridge_attack.mjs URL ATTACK [--clients N] [options]\n");
  process.exit(2);
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + "\n");
}

// A client frame with the mask bit set and an all-zero mask: its payload
// goes out as it is. `claimed` is the length the header says, which may be
// more than `payload` holds (an unfinished frame).
function frameHeader(opcode, claimed) {
  let header;
  if (claimed < 126) {
    header = Buffer.from([0x80 | opcode, 0x80 | claimed]);
  } else if (claimed < 65536) {
    header = Buffer.alloc(4);
    header[0] = 0x80 | opcode;
    header[1] = 0x80 | 126;
    header.writeUInt16BE(claimed, 2);
  } else {
    header = Buffer.alloc(10);
    header[0] = 0x80 | opcode;
    header[1] = 0x80 | 127;
    header.writeBigUInt64BE(BigInt(claimed), 2);
  }
  return Buffer.concat([header, Buffer.alloc(4)]);
}

// Text frames of `op` requests, each with `perFrame` entries of `field`,
// `total` in all: entry(i) makes the i-th, from 1.
function requestFrames(op, field, total, perFrame, entry) {
  let next = 1;
  return () => {
    if (next > total) {
      return null;
    }
    const entries = [];
    for (const end = Math.min(total, next + perFrame - 1); next <= end; ++next) {
      entries.push(entry(next));
    }
    const text = Buffer.from(JSON.stringify({ op, [field]: entries }));
    return Buffer.concat([frameHeader(0x1, text.length), text]);
  };
}

// Writes `chunks()` until it returns null, waiting for the socket to drain
// whenever it is full, then calls `done`.
function pump(socket, chunks, done) {
  const next = () => {
    for (let chunk = chunks(); chunk !== null; chunk = chunks()) {
      if (!socket.write(chunk)) {
        socket.once("drain", next);
        return;
      }
    }
    done();
  };
  next();
}

const clients = option("clients", 1);
let open = clients;

function attackOne(index) {
  const ws = new WebSocket(url, [subprotocol], { maxPayload: 0 });
  let channelId = null;
  let started = false;
  const sent = () => emit({ event: "sent", client: index });

  const start = () => {
    started = true;
    emit({ event: "attacking", client: index });
    const socket = ws._socket;
    switch (attack) {
      case "subscriptions": {
        const frames = requestFrames("subscribe", "subscriptions", option("ids", 1000000), option("per-frame", 250000),
                                     (id) => ({ id, channelId }));
        pump(socket, frames, sent);
        break;
      }
      case "channels": {
        const frames = requestFrames("advertise", "channels", option("count", 1000000), option("per-frame", 10000),
                                     (id) => ({ id, topic: `Refused_${id}`, encoding: "cdr",
                                                schemaName: "moxel::BusMessage" }));
        pump(socket, frames, sent);
        break;
      }
      case "pings": {
        // Never read: whatever the bridge answers stays with it.
        socket.pause();
        const batch = Buffer.concat(Array.from({ length: 10000 }, () => frameHeader(0x9, 0)));
        const until = Date.now() + option("seconds", 6) * 1000;
        let pings = 0;
        const frames = () => {
          if (Date.now() >= until || socket.destroyed) {
            return null;
          }
          pings += 10000;
          return batch;
        };
        pump(socket, frames, () => emit({ event: "sent", client: index, pings }));
        break;
      }
      case "unfinished": {
        const claim = option("claim", 30 * 1024 * 1024);
        let left = option("send", 29 * 1024 * 1024);
        let header = frameHeader(0x2, claim);
        const block = randomBytes(64 * 1024);
        const chunks = () => {
          if (header !== null) {
            const first = header;
            header = null;
            return first;
          }
          if (left <= 0 || socket.destroyed) {
            return null;
          }
          const chunk = block.subarray(0, Math.min(block.length, left));
          left -= chunk.length;
          return chunk;
        };
        pump(socket, chunks, sent);
        break;
      }
      default:
        emit({ event: "error", message: `unknown attack ${attack}` });
        process.exit(2);
    }
  };

  ws.on("message", (data, isBinary) => {
    if (isBinary || started) {
      return;
    }
    const message = JSON.parse(data.toString());
    if (message.op === "advertise" && message.channels.length > 0 && channelId === null) {
      channelId = message.channels[0].id;
    }
    // The subscriptions need a channel; the other attacks begin at once.
    if (attack !== "subscriptions" || channelId !== null) {
      start();
    }
  });
  ws.on("error", (error) => emit({ event: "error", client: index, message: error.message }));
  ws.on("close", (code) => {
    emit({ event: "close", client: index, code });
    if (--open === 0) {
      emit({ event: "done" });
      process.exit(0);
    }
  });
}

for (let i = 0; i < clients; ++i) {
  attackOne(i);
}

// A client of `moxel bridge` made of the official pieces: FoxgloveClient of
// @foxglove/ws-protocol over the `ws` package, and messages decoded and
// encoded with the IDL text that the bridge advertises
// (@foxglove/omgidl-parser + @foxglove/omgidl-serialization). The C++ tests
// drive it with one JSON command per line written to COMMANDS (a FIFO) and
// follow it by the one JSON line per event that it prints on stdout.
//
//   node bridge_client.mjs URL COMMANDS [--origin ORIGIN] [--host HOST]
//   node bridge_client.mjs URL --cycles N   (N connections one after the
//        other, each closed once serverInfo came: prints {"event":"cycles"})
//   node bridge_client.mjs URL --get PATH [--method HEAD]   (one HTTP
//        request of PATH exactly as given: prints {"event":"http", status,
//        contentType, contentLength, length, body})
//   node bridge_client.mjs URL --probe TOPIC [--timeout MS]   (one
//        connection timed: prints {"event":"probe", serverInfoMs, messageMs}
//        from the start of the connection to serverInfo and to the first
//        message of TOPIC, null for what did not come within MS)
//
// Commands ({"do": ...}): subscribe {topic, tally} (waits for the topic's
// channel), graph, advertise {topic}, publish {topic, message}, raw_text
// {text}, raw_binary {hex} or {size}, pause and resume (stop and go on
// reading the socket), report {topic}, mark {name}, close.
// Events ({"event": ...}): open, serverInfo, advertise, unadvertise, status,
// message, tally, graph, advertised, mark, error, close. Ends when the
// connection closes.

import { createReadStream } from "node:fs";
import { request } from "node:http";
import { createInterface } from "node:readline";

import wsProtocol from "@foxglove/ws-protocol";
import omgidlParser from "@foxglove/omgidl-parser";
import omgidlSerialization from "@foxglove/omgidl-serialization";
import WebSocket from "ws";

// CommonJS packages: their exports come off the default import.
const { FoxgloveClient } = wsProtocol;
const { parseIDL } = omgidlParser;
const { MessageReader, MessageWriter } = omgidlSerialization;

const [url, commandsPath, ...rest] = process.argv.slice(2);
if (url === undefined || commandsPath === undefined) {
  process.stderr.write("usage: node bridge_client.mjs URL COMMANDS [--origin ORIGIN]\n");
  process.exit(2);
}
// What a browser would send: an Origin, and a Host of its own (a name that
// resolves elsewhere, as DNS rebinding makes it), not the URL's.
const socketOptions = {};
if (rest.includes("--origin")) {
  socketOptions.origin = optionAfter("--origin");
}
if (rest.includes("--host")) {
  socketOptions.headers = { host: optionAfter("--host") };
}

function emit(event) {
  process.stdout.write(JSON.stringify(event) + "\n");
}

// The path goes out as written: no URL parser folds its ".." away.
function get(path, method) {
  const { hostname, port } = new URL(url);
  const req = request({ host: hostname, port, path, method }, (response) => {
    let length = 0;
    let body = "";
    response.on("data", (chunk) => {
      length += chunk.length;
      if (body.length < 400) {
        body += chunk.toString("utf8");
      }
    });
    response.on("end", () => {
      emit({ event: "http", status: response.statusCode, contentType: response.headers["content-type"],
             contentLength: response.headers["content-length"], length, body: body.slice(0, 400) });
      process.exit(0);
    });
  });
  req.on("error", (error) => {
    emit({ event: "error", message: error.message });
    process.exit(1);
  });
  req.end();
}

function cycle(left, done) {
  if (left === 0) {
    emit({ event: "cycles", done });
    process.exit(0);
  }
  const socket = new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
  const peer = new FoxgloveClient({ ws: socket });
  peer.on("serverInfo", () => peer.close());
  peer.on("error", (error) => emit({ event: "error", message: String(error?.message ?? error) }));
  peer.on("close", () => cycle(left - 1, done + 1));
}

function probe(topic, timeoutMs) {
  const started = performance.now();
  const since = () => Math.round((performance.now() - started) * 10) / 10;
  const result = { event: "probe", topic, serverInfoMs: null, messageMs: null };
  const finish = () => {
    emit(result);
    process.exit(0);
  };
  setTimeout(finish, timeoutMs);
  const socket = new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL]);
  const peer = new FoxgloveClient({ ws: socket });
  peer.on("serverInfo", () => {
    result.serverInfoMs ??= since();
  });
  peer.on("advertise", (channels) => {
    const channel = channels.find((candidate) => candidate.topic === topic);
    if (channel !== undefined) {
      peer.subscribe(channel.id);
    }
  });
  peer.on("message", () => {
    result.messageMs = since();
    finish();
  });
  peer.on("error", (error) => emit({ event: "error", message: String(error?.message ?? error) }));
  peer.on("close", finish);
}

function optionAfter(name, fallback) {
  const at = rest.indexOf(name);
  return at >= 0 ? rest[at + 1] : fallback;
}

if (commandsPath === "--get") {
  get(rest[0], optionAfter("--method", "GET"));
} else if (commandsPath === "--probe") {
  probe(rest[0], Number(optionAfter("--timeout", 10000)));
} else if (commandsPath === "--cycles") {
  cycle(Number(rest[0]), 0);
} else {
  serve();
}

function serve() {

  function hex(bytes) {
    return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString("hex");
  }

  const ws = new WebSocket(url, [FoxgloveClient.SUPPORTED_SUBPROTOCOL], socketOptions);
  const client = new FoxgloveClient({ ws });

  const channels = new Map(); // channel id -> channel
  const channelOf = new Map(); // topic -> channel
  const readers = new Map(); // schema text -> { reader, writer }
  const subscriptions = new Map(); // subscription id -> { topic, tally }
  const tallies = new Map(); // topic -> { count, inOrder, first, last }
  const waitingSubscribes = [];

  function codec(channel) {
    let entry = readers.get(channel.schema);
    if (entry === undefined) {
      const definitions = parseIDL(channel.schema);
      entry = {
        reader: new MessageReader(channel.schemaName, definitions),
        writer: new MessageWriter(channel.schemaName, definitions),
      };
      readers.set(channel.schema, entry);
    }
    return entry;
  }

  function subscribeNow(topic, tally) {
    const channel = channelOf.get(topic);
    const id = client.subscribe(channel.id);
    subscriptions.set(id, { topic, tally });
    emit({ event: "subscribed", topic, subscription: id, channel: channel.id });
  }

  client.on("open", () => emit({ event: "open" }));
  client.on("error", (error) => emit({ event: "error", message: String(error?.message ?? error) }));
  client.on("serverInfo", (info) => emit({ event: "serverInfo", ...info }));
  client.on("status", (status) => emit({ event: "status", level: status.level, message: status.message }));
  client.on("advertise", (newChannels) => {
    for (const channel of newChannels) {
      channels.set(channel.id, channel);
      channelOf.set(channel.topic, channel);
    }
    emit({
      event: "advertise",
      channels: newChannels.map(({ id, topic, encoding, schemaName, schemaEncoding, schema }) => ({
        id,
        topic,
        encoding,
        schemaName,
        schemaEncoding,
        schemaParses: (() => {
          try {
            codec({ schema, schemaName });
            return true;
          } catch {
            return false;
          }
        })(),
      })),
    });
    for (let i = waitingSubscribes.length - 1; i >= 0; --i) {
      if (channelOf.has(waitingSubscribes[i].topic)) {
        const [{ topic, tally }] = waitingSubscribes.splice(i, 1);
        subscribeNow(topic, tally);
      }
    }
  });
  client.on("unadvertise", (ids) => {
    for (const id of ids) {
      const channel = channels.get(id);
      if (channel !== undefined) {
        channels.delete(id);
        channelOf.delete(channel.topic);
      }
    }
    emit({ event: "unadvertise", channelIds: ids });
  });
  client.on("connectionGraphUpdate", (update) =>
    emit({
      event: "graph",
      publishedTopics: update.publishedTopics,
      subscribedTopics: update.subscribedTopics,
      removedTopics: update.removedTopics,
    }),
  );
  client.on("message", ({ subscriptionId, timestamp, data }) => {
    const subscription = subscriptions.get(subscriptionId);
    if (subscription === undefined) {
      emit({ event: "error", message: `a message for unknown subscription ${subscriptionId}` });
      return;
    }
    const channel = channelOf.get(subscription.topic);
    let decoded;
    try {
      decoded = codec(channel).reader.readMessage(new Uint8Array(data.buffer, data.byteOffset, data.byteLength));
    } catch (error) {
      emit({ event: "error", message: `undecodable message on ${subscription.topic}: ${error.message}` });
      return;
    }
    if (subscription.tally) {
      const tally = tallies.get(subscription.topic) ?? { count: 0, bytes: 0, inOrder: true, first: null, last: null };
      const index = Number(decoded.aux1);
      if (tally.last !== null && index !== tally.last + 1) {
        tally.inOrder = false;
      }
      tally.first ??= index;
      tally.last = index;
      tally.count += 1;
      tally.bytes += decoded.data.byteLength;
      tallies.set(subscription.topic, tally);
      return;
    }
    emit({
      event: "message",
      topic: subscription.topic,
      receiveTime: String(timestamp),
      source: decoded.source,
      dest: decoded.dest,
      type: decoded.type,
      aux1: decoded.aux1,
      aux2: decoded.aux2,
      data: hex(decoded.data),
    });
  });
  client.on("close", (event) => {
    emit({ event: "close", code: event.code, reason: String(event.reason ?? "") });
    process.exit(0);
  });

  const clientChannels = new Map(); // topic -> client channel id

  function run(command) {
    switch (command.do) {
      case "subscribe":
        if (channelOf.has(command.topic)) {
          subscribeNow(command.topic, Boolean(command.tally));
        } else {
          waitingSubscribes.push({ topic: command.topic, tally: Boolean(command.tally) });
        }
        break;
      case "graph":
        client.subscribeConnectionGraph();
        break;
      case "advertise": {
        const id = client.advertise({ topic: command.topic, encoding: "cdr", schemaName: "moxel::BusMessage" });
        clientChannels.set(command.topic, id);
        emit({ event: "advertised", topic: command.topic, id });
        break;
      }
      case "publish": {
        const [channel] = channels.values();
        if (channel === undefined) {
          emit({ event: "error", message: "no channel advertised yet: no schema to encode with" });
          break;
        }
        const message = { ...command.message, data: Uint8Array.from(Buffer.from(command.message.data, "hex")) };
        client.sendMessage(clientChannels.get(command.topic), codec(channel).writer.writeMessage(message));
        break;
      }
      case "raw_text":
        ws.send(command.text);
        break;
      case "raw_binary":
        ws.send(command.hex !== undefined ? Buffer.from(command.hex, "hex") : Buffer.alloc(command.size, 1));
        break;
      case "pause":
        ws._socket.pause();
        break;
      case "resume":
        ws._socket.resume();
        break;
      case "report":
        emit({ event: "tally", topic: command.topic, ...(tallies.get(command.topic) ?? { count: 0 }) });
        break;
      case "mark":
        emit({ event: "mark", name: command.name });
        break;
      case "close":
        client.close();
        break;
      default:
        emit({ event: "error", message: `unknown command ${command.do}` });
    }
  }

  const lines = createInterface({ input: createReadStream(commandsPath) });
  const pending = [];
  let opened = false;
  client.on("open", () => {
    opened = true;
    pending.splice(0).forEach(run);
  });
  lines.on("line", (line) => {
    const command = JSON.parse(line);
    if (opened) {
      run(command);
    } else {
      pending.push(command);
    }
  });
}

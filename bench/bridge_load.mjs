// The load of moxel-bench's "bridge" scenario: K WebSocket clients of
// `moxel bridge` in one Node.js process, each subscribed to one topic,
// counting what each gets and how long each message took from its publish
// (the publisher's CLOCK_MONOTONIC send time, in aux1) to its frame here
// (process.hrtime, the same clock). The frames are read with `ws` alone:
// the official client decodes every message, and that would be measured in
// place of the bridge.
//
//   node bridge_load.mjs URL TOPIC CLIENTS EXPECT NODE_MODULES DELAYS_FILE
//
// Prints one JSON line per event: {"event":"subscribed"} once every client
// asked for the topic, {"event":"primed"} once every client had a message of
// type "probe" (the subscriptions are in place at the bridge), then one
// {"event":"result", ...} when every client had EXPECT messages of type
// "flow" or the flow stopped for 3 s. Before the result, DELAYS_FILE gets
// every client's delays, in µs, sorted, as doubles in this host's order: the
// benchmark runs a few of these processes per flow and merges their delays.
// Exits after the result.

import { writeFileSync } from "node:fs";
import { createRequire } from "node:module";

const [url, topic, clientsText, expectText, nodeModules, delaysFile] = process.argv.slice(2);
if (delaysFile === undefined) {
  process.stderr.write("usage: node bridge_load.mjs URL TOPIC CLIENTS EXPECT NODE_MODULES DELAYS_FILE\n");
  process.exit(2);
}
const clientCount = Number(clientsText);
const expect = Number(expectText);
// `ws` from the folder given: the tests' client installed it, pinned by its lock file.
const WebSocket = createRequire(`${nodeModules}/`)("ws");

const connectWithin = 30_000;
const idleEnd = 3_000;
const runWithin = 150_000;

function emit(event) {
  process.stdout.write(JSON.stringify(event) + "\n");
}

const nowNs = () => Number(process.hrtime.bigint());

// The fields of a moxel::BusMessage sample that the tally needs: its type,
// aux1 and the payload's size and first four bytes. XCDR1: a 4-byte
// encapsulation header, then strings as a uint32 length (with the NUL) and
// the bytes, each length aligned to 4 from the end of the header.
function decode(cdr) {
  const little = cdr[1] === 1;
  const u32 = (at) => (little ? cdr.readUInt32LE(at) : cdr.readUInt32BE(at));
  let at = 4;
  const strings = [];
  for (let field = 0; field < 5; ++field) {
    at = 4 + ((at - 4 + 3) & ~3);
    const length = u32(at);
    at += 4;
    strings.push(field === 2 || field === 3 ? cdr.toString("latin1", at, at + Math.max(0, length - 1)) : "");
    at += length;
  }
  at = 4 + ((at - 4 + 3) & ~3);
  const size = u32(at);
  at += 4;
  const sequence = size >= 4 ? (little ? cdr.readUInt32LE(at) : cdr.readUInt32BE(at)) : -1;
  return { type: strings[2], aux1: strings[3], size, sequence };
}

function quantile(sorted, q) {
  return sorted.length === 0 ? null : sorted[Math.floor(q * (sorted.length - 1))];
}

function median(values) {
  return quantile([...values].sort((a, b) => a - b), 0.5);
}

class LoadClient {
  constructor(index) {
    this.index = index;
    this.subscribed = false;
    this.probed = false;
    this.received = 0;
    this.inOrder = 0;
    this.bytes = 0;
    this.reportedDropped = 0;
    this.firstSendNs = null;
    this.lastArrivalNs = null;
    this.delaysUs = new Float64Array(expect);
    this.closed = false;
    // No compression: the bridge's frames go as they are, as Foxglove takes them.
    this.socket = new WebSocket(url, ["foxglove.websocket.v1"], { perMessageDeflate: false });
    this.socket.on("message", (data, isBinary) => (isBinary ? this.onFrame(data) : this.onText(data)));
    this.socket.on("error", (error) => emit({ event: "error", client: index, message: String(error.message) }));
    this.socket.on("close", () => {
      this.closed = true;
    });
  }

  onText(data) {
    const message = JSON.parse(data.toString("utf8"));
    if (message.op === "advertise" && !this.subscribed) {
      const channel = message.channels.find((candidate) => candidate.topic === topic);
      if (channel !== undefined) {
        this.subscribed = true;
        this.socket.send(JSON.stringify({ op: "subscribe", subscriptions: [{ id: 1, channelId: channel.id }] }));
        step();
      }
    } else if (message.op === "status") {
      // "N message(s) to this client were dropped in the last second (M in all)".
      const all = /\(([0-9]+) in all\)/.exec(String(message.message));
      if (all !== null) {
        this.reportedDropped = Math.max(this.reportedDropped, Number(all[1]));
      }
    }
  }

  onFrame(frame) {
    const arrivalNs = nowNs();
    // Message Data: opcode 0x01, uint32 subscription id, uint64 reception time, the sample.
    if (frame.length < 13 || frame[0] !== 0x01) {
      return;
    }
    const sample = decode(frame.subarray(13));
    if (sample.type === "probe") {
      if (!this.probed) {
        this.probed = true;
        step();
      }
      return;
    }
    const sendNs = Number(sample.aux1);
    this.firstSendNs ??= sendNs;
    this.lastArrivalNs = arrivalNs;
    if (this.received < expect) {
      this.delaysUs[this.received] = (arrivalNs - sendNs) / 1e3;
    }
    this.inOrder += sample.sequence === this.received ? 1 : 0;
    this.received += 1;
    this.bytes += sample.size;
    lastFrameNs = arrivalNs;
  }

  summary() {
    const seconds =
      this.lastArrivalNs !== null && this.lastArrivalNs > this.firstSendNs
        ? (this.lastArrivalNs - this.firstSendNs) / 1e9
        : null;
    return {
      received: this.received,
      inOrder: this.inOrder,
      bytes: this.bytes,
      missing: Math.max(0, expect - this.received),
      reportedDropped: this.reportedDropped,
      msgsPerS: seconds === null ? null : this.received / seconds,
    };
  }
}

const started = Date.now();
let lastFrameNs = null;
let stage = "connecting";
const clients = Array.from({ length: clientCount }, (_, index) => new LoadClient(index));

function step() {
  if (stage === "connecting" && clients.every((client) => client.subscribed)) {
    stage = "subscribed";
    emit({ event: "subscribed" });
  }
  if (stage === "subscribed" && clients.every((client) => client.probed)) {
    stage = "primed";
    emit({ event: "primed" });
  }
}

function finish(reason) {
  clearInterval(watch);
  const summaries = clients.map((client) => client.summary());
  const pooled = new Float64Array(clients.reduce((sum, client) => sum + Math.min(client.received, expect), 0));
  let filled = 0;
  for (const client of clients) {
    const kept = client.delaysUs.subarray(0, Math.min(client.received, expect));
    pooled.set(kept, filled);
    filled += kept.length;
  }
  pooled.sort();
  writeFileSync(delaysFile, new Uint8Array(pooled.buffer, pooled.byteOffset, pooled.byteLength));
  const rates = summaries.map((summary) => summary.msgsPerS).filter((rate) => rate !== null);
  emit({
    event: "result",
    reason,
    clients: clientCount,
    expect,
    msgs_per_s_median: median(rates),
    msgs_per_s_min: rates.length === 0 ? null : Math.min(...rates),
    received_total: summaries.reduce((sum, summary) => sum + summary.received, 0),
    in_order_total: summaries.reduce((sum, summary) => sum + summary.inOrder, 0),
    bytes_total: summaries.reduce((sum, summary) => sum + summary.bytes, 0),
    missing_total: summaries.reduce((sum, summary) => sum + summary.missing, 0),
    missing_max: Math.max(...summaries.map((summary) => summary.missing)),
    reported_dropped_max: Math.max(...summaries.map((summary) => summary.reportedDropped)),
    latency_us_p50: quantile(pooled, 0.5),
    latency_us_p99: quantile(pooled, 0.99),
    latency_us_max: quantile(pooled, 1),
    per_client: summaries,
  });
  for (const client of clients) {
    client.socket.terminate();
  }
  process.exit(0);
}

// Bounded at every stage: a bridge that never answers leaves no client behind.
const watch = setInterval(() => {
  const elapsed = Date.now() - started;
  if (stage !== "primed") {
    if (elapsed > connectWithin) {
      finish(`not ${stage === "connecting" ? "subscribed" : "primed"} within ${connectWithin} ms`);
    }
    return;
  }
  if (clients.every((client) => client.received >= expect)) {
    finish("all");
  } else if (lastFrameNs !== null && (nowNs() - lastFrameNs) / 1e6 > idleEnd) {
    finish("idle");
  } else if (clients.every((client) => client.closed)) {
    finish("closed");
  } else if (elapsed > runWithin) {
    finish("overran");
  }
}, 20);

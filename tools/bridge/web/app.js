// The bus page: talks the Foxglove WebSocket protocol to the bridge that
// served it, shows the members and their topics, a live table and message
// rate per topic, and sends messages where the bridge lets clients publish.
import { decodeBusMessage, encodeBusMessage, hexPreview, parseHex } from "./cdr.js";

const subprotocol = "foxglove.websocket.v1";
const messageSchema = "moxel::BusMessage";
const rowsKept = 50;
const rateSeconds = 60;
const reconnectMs = 2000;

const logLevels = ["info", "warning", "error"];

const byId = (id) => document.getElementById(id);
const element = (tag, properties = {}, ...children) => {
  const node = Object.assign(document.createElement(tag), properties);
  node.append(...children);
  return node;
};
const svgNamespace = "http://www.w3.org/2000/svg";

// What one connection knows; laid anew on each reconnection, while the
// topic views (their rows and rates) stay on the page.
let connection = null;
let nextSubscriptionId = 1;
let nextClientChannelId = 1;
const topicViews = new Map(); // topic name -> its view

function log(level, text, kind = "status") {
  const list = byId("log");
  const time = new Date().toISOString().slice(11, 19);
  const entry = element("li", { textContent: `${time} ${logLevels[level] ?? level}: ${text}` });
  Object.assign(entry.dataset, { level: String(level), kind });
  list.prepend(entry);
  while (list.children.length > 200) {
    list.lastChild.remove();
  }
}

function setConnectionState(state, text) {
  const status = byId("connection");
  status.dataset.state = state;
  status.textContent = text;
}

// ---- topics: table and rate -------------------------------------------

function topicView(topic) {
  let view = topicViews.get(topic);
  if (view) {
    return view;
  }
  const svg = document.createElementNS(svgNamespace, "svg");
  svg.id = `rate-${topic}`;
  svg.setAttribute("width", "180");
  svg.setAttribute("height", "36");
  svg.setAttribute("viewBox", "0 0 180 36");
  svg.setAttribute("role", "img");
  svg.setAttribute("aria-label", `${topic}: messages per second`);
  svg.dataset.rate = "0";
  svg.dataset.peak = "0";
  const line = document.createElementNS(svgNamespace, "polyline");
  svg.append(line);
  const rateText = element("span", { className: "mono" });

  const rows = element("tbody");
  const section = element(
    "section",
    { className: "topic", id: `topic-${topic}` },
    element(
      "div",
      { className: "topic-head" },
      element("h3", { textContent: topic }),
      element("span", { className: "rate", title: `messages per second over the last ${rateSeconds} s` }, svg, rateText),
    ),
    element(
      "div",
      { className: "scroll" },
      element(
        "table",
        {},
        element(
          "thead",
          {},
          element(
            "tr",
            {},
            ...["time (UTC)", "source", "dest", "type", "size", "data"].map((name) => element("th", { textContent: name })),
          ),
        ),
        rows,
      ),
    ),
  );
  section.dataset.topic = topic;
  byId("topics").append(section);
  byId("topic-names").append(element("option", { value: topic }));

  view = { section, rows, svg, line, rateText, counts: new Array(rateSeconds).fill(0), pending: 0 };
  topicViews.set(topic, view);
  drawRate(view);
  return view;
}

function addRow(view, topic, receivedNs, message) {
  const cells = [
    [new Date(Number(receivedNs / 1000000n)).toISOString().slice(11, 23), "time"],
    [message.source, "source"],
    [message.dest, "dest"],
    [message.type, "type"],
    [String(message.data.length), "size"],
    [hexPreview(message.data), "hex"],
  ].map(([text, className]) => element("td", { textContent: text, className }));
  const row = element("tr", {}, ...cells);
  Object.assign(row.dataset, { topic, source: message.source, dest: message.dest, type: message.type });
  view.rows.prepend(row);
  while (view.rows.children.length > rowsKept) {
    view.rows.lastChild.remove();
  }
}

function drawRate(view) {
  const { counts, svg, line } = view;
  const peak = Math.max(...counts);
  const scale = Math.max(peak, 1);
  const step = 180 / (counts.length - 1);
  line.setAttribute("points", counts.map((count, i) => `${(i * step).toFixed(1)},${(34 - (count / scale) * 32).toFixed(1)}`).join(" "));
  const rate = counts[counts.length - 1];
  svg.dataset.rate = String(rate);
  svg.dataset.peak = String(peak);
  view.rateText.textContent = `${rate}/s (peak ${peak}/s)`;
}

// Each second closes one bucket of every topic's rate.
setInterval(() => {
  for (const view of topicViews.values()) {
    view.counts.push(view.pending);
    view.counts.shift();
    view.pending = 0;
    drawRate(view);
  }
}, 1000);

// ---- members and who publishes and subscribes what ----------------------

function drawGraph(graph) {
  const members = new Map(); // name -> { publishes, subscribes }
  const member = (name) => {
    if (!members.has(name)) {
      members.set(name, { publishes: new Set(), subscribes: new Set() });
    }
    return members.get(name);
  };
  const topics = [...new Set([...graph.publishers.keys(), ...graph.subscribers.keys()])].sort();
  const rows = topics.map((topic) => {
    const publishers = graph.publishers.get(topic) ?? [];
    const subscribers = graph.subscribers.get(topic) ?? [];
    publishers.forEach((name) => member(name).publishes.add(topic));
    subscribers.forEach((name) => member(name).subscribes.add(topic));
    const row = element(
      "tr",
      {},
      element("td", { textContent: topic }),
      element("td", { textContent: publishers.join(", ") }),
      element("td", { textContent: subscribers.join(", ") }),
    );
    row.dataset.graphTopic = topic;
    return row;
  });
  byId("graph").tBodies[0].replaceChildren(...rows);

  const items = [...members.keys()].sort().map((name) => {
    const { publishes, subscribes } = members.get(name);
    const item = element(
      "li",
      {},
      element("strong", { textContent: name }),
      element("span", { className: "role", textContent: " publishes " }),
      publishes.size ? [...publishes].join(", ") : "nothing",
      element("span", { className: "role", textContent: "; subscribes to " }),
      subscribes.size ? [...subscribes].join(", ") : "nothing",
    );
    // Space-separated, for [data-publishes~="Command"] selectors.
    Object.assign(item.dataset, { member: name, publishes: [...publishes].join(" "), subscribes: [...subscribes].join(" ") });
    return item;
  });
  byId("members").replaceChildren(...items);
}

function applyGraphUpdate(graph, update) {
  for (const { name, publisherIds } of update.publishedTopics ?? []) {
    graph.publishers.set(name, publisherIds);
  }
  for (const { name, subscriberIds } of update.subscribedTopics ?? []) {
    graph.subscribers.set(name, subscriberIds);
  }
  for (const name of update.removedTopics ?? []) {
    graph.publishers.delete(name);
    graph.subscribers.delete(name);
  }
  drawGraph(graph);
}

// ---- the protocol --------------------------------------------------------

function send(json) {
  connection.socket.send(JSON.stringify(json));
}

function onServerInfo(info) {
  const capabilities = info.capabilities ?? [];
  connection.canPublish =
    capabilities.includes("clientPublish") && (info.supportedEncodings ?? []).includes("cdr");
  byId("send").hidden = !connection.canPublish;
  if (capabilities.includes("connectionGraph")) {
    send({ op: "subscribeConnectionGraph" });
  }
  log(0, `connected to ${info.name ?? "the bridge"}`, "connected");
}

function onAdvertise(channels) {
  const subscriptions = [];
  for (const channel of channels) {
    if (connection.channels.has(channel.id)) {
      continue; // already subscribed
    }
    connection.channels.set(channel.id, channel);
    const view = topicView(channel.topic);
    delete view.section.dataset.gone;
    if (channel.encoding !== "cdr" || channel.schemaName !== messageSchema) {
      log(1, `channel ${channel.topic} carries ${channel.schemaName} in ${channel.encoding}, which this page cannot read`);
      continue;
    }
    const id = nextSubscriptionId++;
    connection.subscriptions.set(id, { topic: channel.topic, channelId: channel.id });
    subscriptions.push({ id, channelId: channel.id });
  }
  if (subscriptions.length) {
    send({ op: "subscribe", subscriptions });
  }
}

function onUnadvertise(channelIds) {
  for (const channelId of channelIds) {
    const channel = connection.channels.get(channelId);
    connection.channels.delete(channelId);
    for (const [id, subscription] of connection.subscriptions) {
      if (subscription.channelId === channelId) {
        connection.subscriptions.delete(id);
      }
    }
    if (channel && ![...connection.channels.values()].some((other) => other.topic === channel.topic)) {
      topicView(channel.topic).section.dataset.gone = "";
    }
  }
}

function onStatus(status) {
  log(status.level, status.message);
  // A refused client channel is advertised again on the next send.
  if (status.level === 2) {
    for (const topic of connection.clientChannels.keys()) {
      if (status.message.includes(topic)) {
        connection.clientChannels.delete(topic);
      }
    }
  }
}

function onText(text) {
  let message;
  try {
    message = JSON.parse(text);
  } catch {
    log(1, "the bridge sent text that is not JSON");
    return;
  }
  switch (message.op) {
    case "serverInfo":
      return onServerInfo(message);
    case "advertise":
      return onAdvertise(message.channels ?? []);
    case "unadvertise":
      return onUnadvertise(message.channelIds ?? []);
    case "connectionGraphUpdate":
      return applyGraphUpdate(connection.graph, message);
    case "status":
      return onStatus(message);
    default:
      return undefined; // what this page does not use
  }
}

function onBinary(buffer) {
  const bytes = new Uint8Array(buffer);
  // Message Data: opcode 1, subscription id, reception time, payload.
  if (bytes.length < 13 || bytes[0] !== 0x01) {
    return;
  }
  const view = new DataView(buffer);
  const subscription = connection.subscriptions.get(view.getUint32(1, true));
  if (!subscription) {
    return; // one just unsubscribed or unadvertised
  }
  const topicViewOf = topicView(subscription.topic);
  topicViewOf.pending += 1;
  try {
    addRow(topicViewOf, subscription.topic, view.getBigUint64(5, true), decodeBusMessage(bytes.subarray(13)));
  } catch (error) {
    log(1, `${subscription.topic}: ${error.message}`);
  }
}

function connect() {
  const scheme = location.protocol === "https:" ? "wss" : "ws";
  const socket = new WebSocket(`${scheme}://${location.host}`, [subprotocol]);
  socket.binaryType = "arraybuffer";
  connection = {
    socket,
    canPublish: false,
    channels: new Map(), // server channel id -> channel
    subscriptions: new Map(), // subscription id -> { topic, channelId }
    clientChannels: new Map(), // topic -> client channel id
    graph: { publishers: new Map(), subscribers: new Map() },
  };
  setConnectionState("connecting", "connecting…");
  socket.addEventListener("open", () => setConnectionState("open", `connected to ${location.host}`));
  socket.addEventListener("message", (event) => {
    if (typeof event.data === "string") {
      onText(event.data);
    } else {
      onBinary(event.data);
    }
  });
  socket.addEventListener("close", (event) => {
    if (connection?.socket !== socket) {
      return;
    }
    setConnectionState("closed", `disconnected (${event.code}${event.reason ? `: ${event.reason}` : ""}), retrying`);
    byId("send").hidden = true;
    for (const view of topicViews.values()) {
      view.section.dataset.gone = "";
    }
    setTimeout(connect, reconnectMs);
  });
}

// ---- sending -------------------------------------------------------------

// Resolves once the socket has handed every queued byte to the network, so
// that "sent" in the log means the bridge can have it.
function flushed(socket) {
  return new Promise((resolve) => {
    const check = () => (socket.bufferedAmount === 0 || socket.readyState !== WebSocket.OPEN ? resolve() : setTimeout(check, 10));
    check();
  });
}

function clientChannelFor(topic) {
  let id = connection.clientChannels.get(topic);
  if (id === undefined) {
    id = nextClientChannelId++;
    send({ op: "advertise", channels: [{ id, topic, encoding: "cdr", schemaName: messageSchema }] });
    connection.clientChannels.set(topic, id);
  }
  return id;
}

async function onSend(event) {
  event.preventDefault();
  const form = event.target;
  const field = (name) => form.elements[name].value.trim();
  if (!connection?.canPublish || connection.socket.readyState !== WebSocket.OPEN) {
    log(2, "not connected to a bridge that takes messages", "send");
    return;
  }
  let data;
  try {
    data = parseHex(field("data"));
  } catch (error) {
    log(2, error.message, "send");
    return;
  }
  const topic = field("topic");
  const payload = encodeBusMessage({ source: field("source"), dest: field("dest"), type: field("type"), data });
  const frame = new Uint8Array(5 + payload.length);
  frame[0] = 0x01;
  new DataView(frame.buffer).setUint32(1, clientChannelFor(topic), true);
  frame.set(payload, 5);
  const { socket } = connection;
  socket.send(frame);
  await flushed(socket);
  log(0, `sent ${data.length} byte(s) on ${topic} from ${field("source")} to ${field("dest")}`, "sent");
}

byId("send-form").addEventListener("submit", onSend);
connect();

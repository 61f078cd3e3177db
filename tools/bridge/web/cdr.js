// moxel::BusMessage in CDR, the one type the bridge carries: five strings
// (source, dest, type, aux1, aux2) and a sequence<octet>. Written by hand
// for this one type, so the page needs no library and no build step.

const textFields = ["source", "dest", "type", "aux1", "aux2"];
const utf8Decoder = new TextDecoder("utf-8");
const utf8Encoder = new TextEncoder();

// Encapsulation kinds: plain CDR, and plain XCDR2, which lays this type out
// the same way (no member is wider than 4 bytes). The low bit says little-endian.
const knownKinds = new Set([0x0000, 0x0001, 0x0006, 0x0007]);

// Bytes are counted for alignment from the end of the 4-byte encapsulation header.
const headerSize = 4;

export function decodeBusMessage(bytes) {
  if (bytes.length < headerSize) {
    throw new Error(`message of ${bytes.length} bytes is shorter than the CDR header`);
  }
  const kind = (bytes[0] << 8) | bytes[1];
  if (!knownKinds.has(kind)) {
    throw new Error(`unknown CDR encapsulation 0x${kind.toString(16).padStart(4, "0")}`);
  }
  const littleEndian = (kind & 1) === 1;
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let offset = headerSize;

  const readLength = (what) => {
    offset = headerSize + Math.ceil((offset - headerSize) / 4) * 4;
    if (offset + 4 > bytes.length) {
      throw new Error(`message ends before the length of ${what}`);
    }
    const length = view.getUint32(offset, littleEndian);
    offset += 4;
    if (length > bytes.length - offset) {
      throw new Error(`${what} claims ${length} bytes, ${bytes.length - offset} are left`);
    }
    return length;
  };

  const message = {};
  for (const field of textFields) {
    const length = readLength(field);
    // The length counts the closing NUL; some writers send 0 for an empty string.
    message[field] = utf8Decoder.decode(bytes.subarray(offset, offset + Math.max(length - 1, 0)));
    offset += length;
  }
  const count = readLength("data");
  message.data = bytes.slice(offset, offset + count);
  return message;
}

// Little-endian plain CDR, as every member of the bus reads it.
export function encodeBusMessage(message) {
  const texts = textFields.map((field) => utf8Encoder.encode(message[field] ?? ""));
  const data = message.data ?? new Uint8Array(0);
  const align = (n) => headerSize + Math.ceil((n - headerSize) / 4) * 4;
  let size = headerSize;
  for (const text of texts) {
    size = align(size) + 4 + text.length + 1;
  }
  size = align(size) + 4 + data.length;

  const bytes = new Uint8Array(size);
  const view = new DataView(bytes.buffer);
  bytes.set([0x00, 0x01, 0x00, 0x00]);
  let offset = headerSize;
  const put = (payload, extra) => {
    offset = align(offset);
    view.setUint32(offset, payload.length + extra, true);
    bytes.set(payload, offset + 4);
    offset += 4 + payload.length + extra;
  };
  for (const text of texts) {
    put(text, 1);
  }
  put(data, 0);
  return bytes;
}

// "0A0B0C0D", "0a 0b 0c 0d", "0x0A,0x0B" all give the same four bytes.
export function parseHex(text) {
  const digits = text
    .split(/[\s,:]+/)
    .map((token) => token.replace(/^0x/i, ""))
    .join("");
  if (!/^[0-9a-fA-F]*$/.test(digits)) {
    throw new Error("data holds characters that are not hex digits");
  }
  if (digits.length % 2 !== 0) {
    throw new Error("data has an odd number of hex digits");
  }
  const bytes = new Uint8Array(digits.length / 2);
  for (let i = 0; i < bytes.length; ++i) {
    bytes[i] = parseInt(digits.substr(2 * i, 2), 16);
  }
  return bytes;
}

export function hexPreview(bytes, count = 16) {
  const shown = Array.from(bytes.subarray(0, count), (b) => b.toString(16).toUpperCase().padStart(2, "0"));
  return shown.join(" ") + (bytes.length > count ? " …" : "");
}

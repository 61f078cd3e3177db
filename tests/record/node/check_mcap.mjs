// Reads one MCAP file that `moxel record` wrote with the official TypeScript
// reader (@mcap/core), decodes every message with the schema text found in
// the file itself (@foxglove/omgidl-parser + @foxglove/omgidl-serialization),
// and prints one JSON document that the C++ tests compare with what they sent.
//
//   node check_mcap.mjs FILE [--stream] [--summary-only]
//
// Default: McapIndexedReader (needs the summary section; checks the summary
// CRC, every chunk CRC, and the data section CRC that we compute ourselves
// because the library only records it), then McapStreamReader for the file
// order of the messages. --stream: McapStreamReader alone, for files whose
// writer was killed; a file that just ends early is read as far as it goes and
// reported with "complete": false. --summary-only leaves out the "messages"
// array (counts stay), for big files.
//
// Exit 0: the file was read and the JSON is on stdout. Exit 1: a reader or the
// CDR decoder rejected the file, one line on stderr. Exit 2: bad arguments.

import { createHash } from "node:crypto";
import { open } from "node:fs/promises";

import crcModule from "@foxglove/crc";
import { McapIndexedReader, McapStreamReader } from "@mcap/core";
import omgidlParser from "@foxglove/omgidl-parser";
import omgidlSerialization from "@foxglove/omgidl-serialization";
import decompressLz4 from "@foxglove/wasm-lz4";
import zstd from "@foxglove/wasm-zstd";

// These four are CommonJS packages: take their exports off the default import,
// which works the same on Node 18 and 20.
const { crc32Init, crc32Update, crc32Final } = crcModule;
const { parseIDL } = omgidlParser;
const { MessageReader } = omgidlSerialization;

// Records are fed to the stream reader in blocks of this size; records larger
// than a block (8 MiB payloads) are simply assembled by the reader.
const READ_BLOCK = 4 * 1024 * 1024;
// Opcode + content length + data_section_crc: the size of the DataEnd record
// that both @mcap/core readers assume.
const DATA_END_LENGTH = 13;
// Footer record (opcode, length, summary_start, summary_offset_start,
// summary_crc) followed by the 8 magic bytes.
const FOOTER_LENGTH = 1 + 8 + 8 + 8 + 4;
const MAGIC_LENGTH = 8;

class UsageError extends Error {}

function parseArgs(argv) {
  const options = { file: undefined, stream: false, summaryOnly: false };
  for (const arg of argv) {
    if (arg === "--stream") {
      options.stream = true;
    } else if (arg === "--summary-only") {
      options.summaryOnly = true;
    } else if (arg.startsWith("--")) {
      throw new UsageError(`unknown option ${arg}`);
    } else if (options.file === undefined) {
      options.file = arg;
    } else {
      throw new UsageError(`more than one file: ${options.file} and ${arg}`);
    }
  }
  if (options.file === undefined) {
    throw new UsageError("usage: node check_mcap.mjs FILE [--stream] [--summary-only]");
  }
  return options;
}

function sha256Hex(bytes) {
  return createHash("sha256").update(bytes).digest("hex");
}

function hex(bytes) {
  return Buffer.from(bytes.buffer, bytes.byteOffset, bytes.byteLength).toString("hex");
}

function mapToObject(map) {
  const object = {};
  for (const [key, value] of map) {
    object[key] = value;
  }
  return object;
}

// The wasm decompressors want the exact output size, which the chunk record
// carries. A short result means a damaged frame; say so here rather than let
// it surface later as a confusing CRC or record-length error.
function checkedDecompress(name, decompress) {
  return (buffer, decompressedSize) => {
    const size = Number(decompressedSize);
    if (size === 0) {
      return new Uint8Array(0);
    }
    let output;
    try {
      output = decompress(buffer, size);
    } catch (error) {
      throw new Error(`${name} chunk does not decompress: ${error.message}`);
    }
    if (output.byteLength !== size) {
      throw new Error(
        `${name} chunk decompressed to ${output.byteLength} bytes, expected ${size}`,
      );
    }
    return output;
  };
}

const decompressHandlers = {
  zstd: checkedDecompress("zstd", (buffer, size) => zstd.decompress(buffer, size)),
  lz4: checkedDecompress("lz4", (buffer, size) => decompressLz4(buffer, size)),
};

// IReadable over an open file for McapIndexedReader. Every read returns a
// fresh buffer: the reader keeps some of them (the summary) while reading on.
class FileReadable {
  #handle;
  #size;

  constructor(handle, size) {
    this.#handle = handle;
    this.#size = size;
  }

  async size() {
    return this.#size;
  }

  async read(offset, length) {
    if (offset < 0n || length < 0n || offset + length > this.#size) {
      throw new Error(
        `read of ${length} bytes at offset ${offset} is outside the file (${this.#size} bytes)`,
      );
    }
    return readExactly(this.#handle, Number(offset), Number(length));
  }
}

async function readExactly(handle, position, length) {
  const buffer = new Uint8Array(length);
  let done = 0;
  while (done < length) {
    const { bytesRead } = await handle.read(buffer, done, length - done, position + done);
    if (bytesRead === 0) {
      throw new Error(`file ended at ${position + done} while reading ${length} bytes at ${position}`);
    }
    done += bytesRead;
  }
  return buffer;
}

async function crcOfRange(handle, start, end) {
  let crc = crc32Init();
  const buffer = new Uint8Array(Math.min(READ_BLOCK, Math.max(end - start, 1)));
  for (let position = start; position < end; ) {
    const want = Math.min(buffer.byteLength, end - position);
    const { bytesRead } = await handle.read(buffer, 0, want, position);
    if (bytesRead === 0) {
      throw new Error(`file ended at ${position} while computing a CRC up to ${end}`);
    }
    crc = crc32Update(crc, buffer.subarray(0, bytesRead));
    position += bytesRead;
  }
  return crc32Final(crc);
}

// One MessageReader per schema, built from that schema's own IDL text. Only
// omgidl schemas with cdr channels are decoded; anything else is reported
// with "fields": null so that a test sees it rather than a crash.
class Decoder {
  #readersBySchemaId = new Map();

  readerFor(schema, channel) {
    if (schema === undefined || schema.encoding !== "omgidl" || channel.messageEncoding !== "cdr") {
      return undefined;
    }
    let reader = this.#readersBySchemaId.get(schema.id);
    if (reader === undefined) {
      const text = new TextDecoder("utf-8", { fatal: true }).decode(schema.data);
      let definitions;
      try {
        definitions = parseIDL(text);
      } catch (error) {
        throw new Error(`schema ${schema.id} (${schema.name}): IDL does not parse: ${error.message}`);
      }
      try {
        reader = new MessageReader(schema.name, definitions);
      } catch (error) {
        throw new Error(`schema ${schema.id} (${schema.name}): ${error.message}`);
      }
      this.#readersBySchemaId.set(schema.id, reader);
    }
    return reader;
  }

  // Strings as they are; octet (and other numeric) sequences as size, SHA-256
  // and the first 8 bytes, so a big payload never sits in the JSON or in memory.
  fields(reader, message, channel) {
    let decoded;
    try {
      decoded = reader.readMessage(message.data);
    } catch (error) {
      throw new Error(
        `message ${message.sequence} on channel ${channel.id} (${channel.topic}): CDR does not decode: ${error.message}`,
      );
    }
    const fields = {};
    for (const [name, value] of Object.entries(decoded)) {
      if (ArrayBuffer.isView(value)) {
        const bytes = new Uint8Array(value.buffer, value.byteOffset, value.byteLength);
        fields[`${name}_size`] = value.length;
        fields[`${name}_sha256`] = sha256Hex(bytes);
        fields[`${name}_head`] = hex(bytes.subarray(0, 8));
      } else if (typeof value === "bigint") {
        fields[name] = value.toString();
      } else {
        fields[name] = value;
      }
    }
    return fields;
  }
}

// Everything the stream reader sees, in file order.
async function streamPass(handle, fileSize, { decode }) {
  const reader = new McapStreamReader({
    includeChunks: true,
    decompressHandlers,
    validateCrcs: true,
  });
  const decoder = new Decoder();
  const result = {
    header: undefined,
    footer: undefined,
    dataEnd: undefined,
    dataEndOffset: undefined,
    statistics: undefined,
    schemas: new Map(),
    channels: new Map(),
    metadata: [],
    chunks: 0,
    chunksWithCrc: 0,
    compression: [],
    messages: [],
    keys: [],
    complete: false,
    bytesUnparsed: 0,
  };

  const buffer = new Uint8Array(READ_BLOCK);
  let appended = 0;
  const onRecord = (record, startOffset) => {
    switch (record.type) {
      case "Header":
        result.header = record;
        break;
      case "Footer":
        result.footer = record;
        break;
      case "DataEnd":
        result.dataEnd = record;
        result.dataEndOffset = startOffset;
        break;
      case "Statistics":
        result.statistics = record;
        break;
      case "Schema":
        result.schemas.set(record.id, record);
        break;
      case "Channel":
        result.channels.set(record.id, record);
        break;
      case "Metadata":
        result.metadata.push(record);
        break;
      case "Chunk":
        result.chunks += 1;
        if (record.uncompressedCrc !== 0) {
          result.chunksWithCrc += 1;
        }
        if (!result.compression.includes(record.compression)) {
          result.compression.push(record.compression);
        }
        break;
      case "Message": {
        const channel = result.channels.get(record.channelId);
        const sha256 = sha256Hex(record.data);
        result.keys.push({ channelId: record.channelId, sequence: record.sequence, sha256 });
        if (decode) {
          const schema = result.schemas.get(channel.schemaId);
          const messageReader = decoder.readerFor(schema, channel);
          result.messages.push({
            topic: channel.topic,
            channel_id: record.channelId,
            sequence: record.sequence,
            log_time: record.logTime.toString(),
            publish_time: record.publishTime.toString(),
            size: record.data.byteLength,
            sha256,
            fields: messageReader ? decoder.fields(messageReader, record, channel) : null,
          });
        }
        break;
      }
      default:
        break;
    }
  };

  for (let position = 0; position < fileSize; ) {
    const { bytesRead } = await handle.read(buffer, 0, buffer.byteLength, position);
    if (bytesRead === 0) {
      break;
    }
    position += bytesRead;
    reader.append(buffer.subarray(0, bytesRead));
    appended += bytesRead;
    for (;;) {
      // A top-level record starts where the reader stood before the call; for
      // records inside a chunk this is past the chunk, which only matters
      // for DataEnd, a top-level record.
      const startOffset = appended - reader.bytesRemaining();
      const record = reader.nextRecord();
      if (record === undefined) {
        break;
      }
      onRecord(record, startOffset);
    }
    if (reader.done()) {
      break;
    }
  }
  result.complete = reader.done();
  result.bytesUnparsed = reader.done() ? 0 : reader.bytesRemaining();
  return result;
}

function compareKeys(a, b) {
  if (a.channelId !== b.channelId) {
    return a.channelId - b.channelId;
  }
  if (a.sequence !== b.sequence) {
    return a.sequence - b.sequence;
  }
  return a.sha256 < b.sha256 ? -1 : a.sha256 > b.sha256 ? 1 : 0;
}

function sameKeys(a, b) {
  if (a.length !== b.length) {
    return false;
  }
  const left = [...a].sort(compareKeys);
  const right = [...b].sort(compareKeys);
  return left.every((key, i) => compareKeys(key, right[i]) === 0);
}

function statisticsJson(statistics) {
  if (statistics === undefined) {
    return null;
  }
  const channelMessageCounts = {};
  for (const [id, count] of [...statistics.channelMessageCounts].sort((a, b) => a[0] - b[0])) {
    channelMessageCounts[String(id)] = Number(count);
  }
  return {
    message_count: Number(statistics.messageCount),
    chunk_count: statistics.chunkCount,
    channel_message_counts: channelMessageCounts,
    schema_count: statistics.schemaCount,
    channel_count: statistics.channelCount,
    metadata_count: statistics.metadataCount,
    attachment_count: statistics.attachmentCount,
    message_start_time: statistics.messageStartTime.toString(),
    message_end_time: statistics.messageEndTime.toString(),
  };
}

function schemasJson(schemas) {
  return [...schemas.values()]
    .sort((a, b) => a.id - b.id)
    .map((schema) => ({ id: schema.id, name: schema.name, encoding: schema.encoding }));
}

function channelsJson(channels) {
  return [...channels.values()]
    .sort((a, b) => a.id - b.id)
    .map((channel) => ({
      id: channel.id,
      topic: channel.topic,
      schema_id: channel.schemaId,
      message_encoding: channel.messageEncoding,
      metadata: mapToObject(channel.metadata),
    }));
}

function metadataJson(records) {
  return records.map((record) => ({ name: record.name, metadata: mapToObject(record.metadata) }));
}

// The data section CRC covers every byte from the leading magic up to the
// DataEnd record; neither reader checks it, so we do when the writer set one.
async function checkDataSectionCrc(handle, dataEnd, dataEndOffset) {
  if (dataEnd === undefined) {
    return null;
  }
  if (dataEnd.dataSectionCrc === 0) {
    return "absent";
  }
  const crc = await crcOfRange(handle, 0, dataEndOffset);
  if (crc !== dataEnd.dataSectionCrc) {
    throw new Error(`Incorrect data section CRC ${crc} (expected ${dataEnd.dataSectionCrc})`);
  }
  return "valid";
}

// The summary CRC covers the summary section and the footer up to the CRC
// field. The indexed reader checks it itself; this is for the stream pass.
async function checkSummaryCrc(handle, fileSize, footer) {
  if (footer === undefined) {
    return null;
  }
  if (footer.summaryCrc === 0) {
    return "absent";
  }
  const footerStart = fileSize - MAGIC_LENGTH - FOOTER_LENGTH;
  const start = footer.summaryStart === 0n ? footerStart : Number(footer.summaryStart);
  const crc = await crcOfRange(handle, start, footerStart + FOOTER_LENGTH - 4);
  if (crc !== footer.summaryCrc) {
    throw new Error(`Incorrect summary CRC ${crc} (expected ${footer.summaryCrc})`);
  }
  return "valid";
}

async function checkStream(handle, fileSize, options) {
  const stream = await streamPass(handle, fileSize, { decode: !options.summaryOnly });
  const output = {
    reader: "stream",
    complete: stream.complete,
    profile: stream.header ? stream.header.profile : null,
    library: stream.header ? stream.header.library : null,
    schemas: schemasJson(stream.schemas),
    channels: channelsJson(stream.channels),
    metadata: metadataJson(stream.metadata),
    statistics: statisticsJson(stream.statistics),
    chunks: stream.chunks,
    chunks_with_crc: stream.chunksWithCrc,
    compression: stream.compression,
    data_section_crc: await checkDataSectionCrc(handle, stream.dataEnd, stream.dataEndOffset),
    summary_crc: stream.complete ? await checkSummaryCrc(handle, fileSize, stream.footer) : null,
    bytes_unparsed: stream.bytesUnparsed,
    message_count: stream.keys.length,
  };
  if (!options.summaryOnly) {
    output.messages = stream.messages;
  }
  return output;
}

async function checkIndexed(handle, fileSize, options) {
  const readable = new FileReadable(handle, BigInt(fileSize));
  const indexed = await McapIndexedReader.Initialize({ readable, decompressHandlers });

  const indexedKeys = [];
  let previousLogTime;
  let logTimeOrdered = true;
  for await (const message of indexed.readMessages({ validateCrcs: true })) {
    if (previousLogTime !== undefined && message.logTime < previousLogTime) {
      logTimeOrdered = false;
    }
    previousLogTime = message.logTime;
    indexedKeys.push({
      channelId: message.channelId,
      sequence: message.sequence,
      sha256: sha256Hex(message.data),
    });
  }
  const metadata = [];
  for await (const record of indexed.readMetadata()) {
    metadata.push(record);
  }

  const stream = await streamPass(handle, fileSize, { decode: !options.summaryOnly });
  if (!stream.complete) {
    throw new Error(
      `the stream reader stopped ${stream.bytesUnparsed} bytes before the end of a file that the indexed reader accepted`,
    );
  }
  if (stream.dataEndOffset !== undefined && BigInt(stream.dataEndOffset) !== indexed.dataEndOffset) {
    throw new Error(
      `DataEnd found at ${stream.dataEndOffset}, but the footer's summary start puts it at ${indexed.dataEndOffset}`,
    );
  }

  const output = {
    reader: "indexed",
    complete: true,
    profile: indexed.header.profile,
    library: indexed.header.library,
    schemas: schemasJson(indexed.schemasById),
    channels: channelsJson(indexed.channelsById),
    metadata: metadataJson(metadata),
    statistics: statisticsJson(indexed.statistics),
    chunks: stream.chunks,
    chunks_with_crc: stream.chunksWithCrc,
    chunk_indexes: indexed.chunkIndexes.length,
    compression: stream.compression,
    data_section_crc: await checkDataSectionCrc(
      handle,
      stream.dataEnd,
      Number(indexed.dataEndOffset),
    ),
    summary_crc: indexed.footer.summaryCrc === 0 ? "absent" : "valid",
    message_count: stream.keys.length,
    indexed_count: indexedKeys.length,
    indexed_equal: sameKeys(indexedKeys, stream.keys),
    indexed_log_time_ordered: logTimeOrdered,
  };
  if (!options.summaryOnly) {
    output.messages = stream.messages;
  }
  return output;
}

async function main() {
  let options;
  try {
    options = parseArgs(process.argv.slice(2));
  } catch (error) {
    process.stderr.write(`check_mcap: ${error.message}\n`);
    return 2;
  }
  let handle;
  try {
    await Promise.all([zstd.isLoaded, decompressLz4.isLoaded]);
    handle = await open(options.file, "r");
    const fileSize = (await handle.stat()).size;
    const output = options.stream
      ? await checkStream(handle, fileSize, options)
      : await checkIndexed(handle, fileSize, options);
    process.stdout.write(`${JSON.stringify(output)}\n`);
    return 0;
  } catch (error) {
    const message = error instanceof Error ? error.message : String(error);
    process.stderr.write(`check_mcap: ${options.file}: ${message.replace(/\s*\n\s*/g, " ")}\n`);
    return 1;
  } finally {
    await handle?.close();
  }
}

// Set the exit code and let stdout drain rather than calling process.exit(),
// which could cut a large JSON document short when stdout is a pipe.
process.exitCode = await main();

// The benchmark peer: decodes and encodes the same messages.dialogsSlice bytes with the TL
// reader and writer of @mtcute/tl-runtime and the generated maps of @mtcute/tl, under Node.
//
//   node mtcute_peer.mjs <modules folder> <tl schema package folder> <bytes file> <seconds>
//
// Prints one JSON line: the runs and the CPU seconds of this process spent on each (the
// machine may be shared, so CPU time is the firmer figure), and whether the encoded bytes
// equal the input.
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, schema, bytesFile, secondsText] = process.argv.slice(2);
const runtime = await import(
  pathToFileURL(path.join(modules, '@mtcute', 'tl-runtime', 'index.js')).href
);
// The generated maps of @mtcute/tl are CommonJS files.
const require = createRequire(import.meta.url);
const { __tlReaderMap } = require(path.join(schema, 'binary', 'reader.js'));
const { __tlWriterMap } = require(path.join(schema, 'binary', 'writer.js'));

const bytes = new Uint8Array(fs.readFileSync(bytesFile));
const budget = Number(secondsText) * 1e6;  // CPU microseconds

function decode() {
  return runtime.TlBinaryReader.deserializeObject(__tlReaderMap, bytes);
}

function encode(object) {
  return runtime.TlBinaryWriter.serializeObject(__tlWriterMap, object);
}

function cpuMicroseconds() {
  const usage = process.cpuUsage();
  return usage.user + usage.system;
}

// Runs `fn` in batches until the CPU budget is spent; returns runs and CPU seconds.
function measure(fn) {
  for (let i = 0; i < 20; ++i) fn();  // warm-up, so that the JIT has compiled the maps
  let runs = 0;
  const start = cpuMicroseconds();
  let elapsed = 0;
  while (elapsed < budget) {
    for (let i = 0; i < 10; ++i) fn();
    runs += 10;
    elapsed = cpuMicroseconds() - start;
  }
  return { runs, seconds: elapsed / 1e6 };
}

const object = decode();
const encoded = encode(object);
const roundTrip =
  encoded.length === bytes.length && encoded.every((value, index) => value === bytes[index]);
const decoding = measure(decode);
const encoding = measure(() => encode(object));
process.stdout.write(
  JSON.stringify({
    decode_runs: decoding.runs,
    decode_seconds: decoding.seconds,
    encode_runs: encoding.runs,
    encode_seconds: encoding.seconds,
    round_trip: roundTrip,
  }) + '\n',
);

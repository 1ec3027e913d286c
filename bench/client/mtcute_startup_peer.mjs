// The start-up benchmark's peer: mtcute (@mtcute/core with @mtcute/node's crypto) under Node,
// doing what the program's start does with a saved session: connect with the kept
// authorization key, fetch the own account and every dialog, send the greeting to Saved
// Messages. It then prints "ready" (the point where the program enters its main wait), and
// ends when standard input closes or SIGTERM comes.
//
//   node mtcute_startup_peer.mjs <modules folder> <session file>
//
// The session file is JSON: {"dc": 2, "ip": "127.0.0.1", "port": N, "auth_key": "<hex>",
// "user_id": N, "api_id": N, "api_hash": "..."}.
//
// What differs from the program's start, on purpose:
// - Storage is mtcute's in-memory one, given the session as data: @mtcute/node's default
//   storage is SQLite through a native addon, which the peer leaves out (it would only add
//   to mtcute's figures). The program reads and writes its session, data and ledger files.
// - The program also starts its stand-in Fabric once (the pattern update) and logs every
//   dialog to its terminal; the peer logs nothing.
// - The program counts the dialogs with a first request before it walks them; mtcute walks
//   them once, 100 a page.
// - mtcute starts its update handling (updates.getState) once signed in, as the program
//   does before its main wait.
import fs from 'node:fs';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, sessionFile] = process.argv.slice(2);
const session = JSON.parse(fs.readFileSync(sessionFile, 'utf8'));

// The packages' ES modules, loaded from the benchmark's own folder of them (what they import
// in turn resolves from there too).
const load = (file) => import(pathToFileURL(path.join(modules, file)).href);
const { MemoryStorage, IntermediatePacketCodec } = await load('@mtcute/core/index.js');
const { TelegramClient } = await load('@mtcute/core/client.js');
const { NodeCryptoProvider } = await load('@mtcute/node/utils.js');
const { connectTcp } = await load('@fuman/node/index.js');

// A plain TCP transport with the intermediate framing, as @mtcute/node's own would be.
const transport = {
  async connect(dc) {
    const connection = await connectTcp({ address: dc.ipAddress, port: dc.port });
    connection.setNoDelay(true);
    return connection;
  },
  packetCodec: () => new IntermediatePacketCodec(),
};

// What the core asks of its platform; logging is off, as the program's start logs to a
// terminal nobody reads here either.
const platform = {
  beforeExit: () => () => {},
  log: () => {},
  getDefaultLogLevel: () => 0,
  getDeviceModel: () => `Node.js/${process.version}`,
};

const dc = { id: session.dc, ipAddress: session.ip, port: session.port };
const client = new TelegramClient({
  apiId: session.api_id,
  apiHash: session.api_hash,
  storage: new MemoryStorage(),
  crypto: new NodeCryptoProvider(),
  transport,
  platform,
  defaultDcs: { main: dc, media: dc },
  logLevel: 0,
});

const me = await client.start({
  session: {
    primaryDcs: { main: dc, media: dc },
    self: { userId: session.user_id, isBot: false, isPremium: false, usernames: [] },
    authKey: Buffer.from(session.auth_key, 'hex'),
  },
});
const ownName = me.username ?? me.firstName;

let dialogs = 0;
let greeted = false;
for await (const dialog of client.iterDialogs()) {
  ++dialogs;
  if (dialog.peer.id === me.id) {
    // To the dialog's own peer, as the program does (the answer to an inputPeerSelf send in
    // the short form is one mtcute cannot place).
    await client.sendText(dialog.peer, `Hello ${ownName}, I am here to serve.  \`/help\` to get started.`);
    greeted = true;
  }
}
process.stdout.write(`ready ${JSON.stringify({ dialogs, greeted })}\n`);

const stop = async () => {
  await client.destroy();
  process.exit(0);
};
process.on('SIGTERM', stop);
process.stdin.on('end', stop);
process.stdin.resume();

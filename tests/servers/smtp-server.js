// SMTP test server for the integration tests.
//
// Three listeners on loopback:
//   STARTTLS port  - plain connection that offers STARTTLS; AUTH optional
//   TLS port       - implicit TLS; AUTH optional
//   PLAIN port     - no TLS offered at all; AUTH optional
// Every accepted message is written to MAILDIR/<n>.eml with its envelope in
// MAILDIR/<n>.json ({from, to, user, secure}).
//
// Usage: node smtp-server.js CONFIG.json
'use strict';
const fs = require('fs');
const path = require('path');
const { SMTPServer } = require('smtp-server');

const cfg = JSON.parse(fs.readFileSync(process.argv[2], 'utf8'));
fs.mkdirSync(cfg.maildir, { recursive: true });
let counter = 0;

function makeServer(opts) {
  const srv = new SMTPServer({
    authMethods: ['PLAIN', 'LOGIN'],
    authOptional: true,
    allowInsecureAuth: opts.allowInsecureAuth || false,
    disabledCommands: opts.disabledCommands || [],
    secure: opts.secure || false,
    key: opts.tls ? fs.readFileSync(cfg.key) : undefined,
    cert: opts.tls ? fs.readFileSync(cfg.cert) : undefined,
    logger: false,
    onAuth(auth, session, cb) {
      if (auth.username === cfg.user && auth.password === cfg.password) return cb(null, { user: auth.username });
      return cb(new Error('Invalid username or password'));
    },
    onData(stream, session, cb) {
      const n = ++counter;
      const base = path.join(cfg.maildir, `${Date.now()}-${process.pid}-${n}`);
      const chunks = [];
      stream.on('data', (c) => chunks.push(c));
      stream.on('end', () => {
        fs.writeFileSync(base + '.json.tmp', JSON.stringify({
          from: session.envelope.mailFrom && session.envelope.mailFrom.address,
          to: session.envelope.rcptTo.map((r) => r.address),
          user: session.user || null,
          secure: !!session.secure,
          port: opts.port,
        }));
        fs.writeFileSync(base + '.eml', Buffer.concat(chunks));
        fs.renameSync(base + '.json.tmp', base + '.json');
        cb();
      });
    },
  });
  srv.on('error', (err) => { console.error('smtp test server error:', err.message); });
  srv.listen(opts.port, '127.0.0.1');
  return srv;
}

makeServer({ port: cfg.starttls_port, tls: true });
makeServer({ port: cfg.tls_port, tls: true, secure: true });
makeServer({ port: cfg.plain_port, tls: false, disabledCommands: ['STARTTLS'] });
process.on('SIGTERM', () => process.exit(0));

#!/usr/bin/env node
// The development core: a stand-in for the vault service on loopback, for tests and for a
// development machine. It holds no real secrets.
//
//   node core.mjs --state-dir DIR [--port N | --listening-descriptor FD] [--https] [--for-tests]
//
// First line of output: what it is; second: "listening on <url>". It ends when its standard input
// closes or on SIGTERM. Control routes live under /_dev/ (see handleControl and the route modules);
// each of them answers only a request carrying the control token the core writes at start into
// its state directory (control-token, 0600: only the owner of the state directory reads it), as
// "Authorization: Bearer <token>", and 401 to any other. --for-tests adds the routes a test needs to
// play the vault's people (the signer device's private key); the run command never starts it so.
// --listening-descriptor serves on a socket that its starter bound and made listen
// (corvane-development-confined-node, which also keeps the core from opening any other listener,
// Node's inspector included) in place of one the core opens on --port.
import { randomBytes, timingSafeEqual } from 'node:crypto';
import {
  appendFileSync, mkdirSync, renameSync, statSync, writeFileSync,
} from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import { join } from 'node:path';
import { administratorRoutes } from './administrator.mjs';
import { handleBrowserControl, handleBrowserRoute, useAuthorizer } from './browser_routes.mjs';
import { deliveryJobRoutes, dropConnection } from './delivery_jobs.mjs';
import { createEnrollmentRoutes } from './enrollment_routes.mjs';
import { keptState } from './kept_state.mjs';
import { pairingRoutes } from './pairing_routes.mjs';
import { signerDevice } from './signer_device.mjs';
import { makeThrowawayTls } from './throwaway_ca.mjs';
import { vaultRoutes } from './vault_items.mjs';
import { browserWritebackRoutes } from './writebacks.mjs';
import { canonical, parse, stringify } from './canonical_json.mjs';
import { registrationChecker } from './registration.mjs';
import {
  isAgentRoute, queryObjectFromRaw, secretActionPaths, verifyMachineSignature, verifyRequestProof,
} from './wire.mjs';

// A challenge answered later than this is refused, as the real core does.
const challengeLifetimeMs = 120000;
// How long a machine session lasts unless the test registering the machine says otherwise.
const defaultSessionLifetimeMs = 900000;
// Request bodies larger than this are refused; nothing the requester sends comes near it.
const maximumRequestBytes = 4 * 1024 * 1024;
// How long an agent's wait for a secret action's outcome is held open: below the fifteen seconds
// the controller waits for a reply, so the agent always hears "pending" rather than a time-out.
const outcomeWaitLimitMs = 10000;
// How often a held wait looks for the outcome again.
const outcomeWaitStepMs = 100;
// The journal on disk is moved aside (one earlier part kept) once it reaches this size: a machine
// left connected for days polls every second, and a developer looks at the recent requests.
const journalRotateBytes = 16 * 1024 * 1024;
// How many journal entries the control route answers with, the most recent: more than any test
// makes, and at about 9 KB each some megabytes in memory.
const journalMemoryEntries = 1000;
// The most the entries kept in memory may take, counted as the bytes of their journal lines: room
// for the thousand entries of an ordinary test, and no more however large the bodies anyone posts.
const journalMemoryBytes = 16 * 1024 * 1024;
// How much of a request body an entry keeps: the requester's largest bodies (writebacks, connects
// with their signed registrations) are a few kilobytes; a larger body is kept cut here, with its
// size, and without its parsed form.
const journalBodyBytes = 64 * 1024;
// The bytes of the control token: 256 bits, beyond guessing.
const controlTokenBytes = 32;

function parseArguments(argv) {
  const options = { port: 0, https: false, stateDir: null, forTests: false, listeningDescriptor: null };
  for (let i = 0; i < argv.length; i += 1) {
    if (argv[i] === '--state-dir') options.stateDir = argv[++i];
    else if (argv[i] === '--port') options.port = Number(argv[++i]);
    else if (argv[i] === '--listening-descriptor') options.listeningDescriptor = Number(argv[++i]);
    else if (argv[i] === '--https') options.https = true;
    else if (argv[i] === '--for-tests') options.forTests = true;
    else throw new Error(`unknown argument ${argv[i]}`);
  }
  if (!options.stateDir) throw new Error('--state-dir is required');
  const descriptor = options.listeningDescriptor;
  if (descriptor !== null && !(Number.isInteger(descriptor) && descriptor >= 0)) {
    throw new Error('--listening-descriptor takes a descriptor number');
  }
  return options;
}

const options = parseArguments(process.argv.slice(2));
mkdirSync(options.stateDir, { recursive: true, mode: 0o700 });
const journalPath = join(options.stateDir, 'journal.jsonl');
const earlierJournalPath = join(options.stateDir, 'journal.1.jsonl');
let journalBytes = 0;
try {
  journalBytes = statSync(journalPath).size;
} catch {
  journalBytes = 0;
}

// A new token at every start, written whole before the core listens.
const controlToken = randomBytes(controlTokenBytes).toString('hex');
writeFileSync(join(options.stateDir, 'control-token.new'), controlToken + '\n', { mode: 0o600 });
renameSync(join(options.stateDir, 'control-token.new'), join(options.stateDir, 'control-token'));

function controlAllowed(headers) {
  const match = /^Bearer ([0-9a-f]+)$/.exec(headers.authorization ?? '');
  if (!match || match[1].length !== controlToken.length) return false;
  return timingSafeEqual(Buffer.from(match[1]), Buffer.from(controlToken));
}

const state = {
  // The core's own clock: the wall clock until a test sets or advances it.
  clockOffsetMs: 0,
  machine: null,
  challenges: new Map(),
  sessions: new Map(),
  seenNonces: new Set(),
  scripts: [],
  journal: [],
  secretActions: [],
};

const now = () => Date.now() + state.clockOffsetMs;
const kept = keptState(options.stateDir);
const signer = signerDevice(kept);
let serverURL = null;

// { seeded_machine_id, machine_identity_public_key (standard base64), audience, tenant_id?,
//   session_lifetime_ms?, exact_use_key? { public_key (standard base64), key_id?, key_fingerprint? },
//   approved_profiles? [{ client_profile_id, local_channel_actor_id }] }: the machine this core has
//   enrolled, kept across restarts; the vault wraps its key to the exact-use key, and answers agent
//   requests only of the requester profiles it approved for it (a connect the core approves adds
//   one).
let machineBody = null;
function registerMachine(body) {
  // The same machine registered again (with its exact-use key, say) keeps what was approved for it.
  const same = machineBody !== null && machineBody.seeded_machine_id === body.seeded_machine_id &&
    machineBody.machine_identity_public_key === body.machine_identity_public_key;
  machineBody = { ...body, approved_profiles: body.approved_profiles ?? (same ? machineBody.approved_profiles : []) };
  state.machine = {
    seeded_machine_id: body.seeded_machine_id,
    publicKey: Buffer.from(body.machine_identity_public_key, 'base64'),
    audience: body.audience,
    tenant_id: body.tenant_id ?? '',
    session_lifetime_ms: body.session_lifetime_ms ?? defaultSessionLifetimeMs,
    exact_use_key: body.exact_use_key ?? null,
  };
  kept.save('machine', machineBody);
}
const profileKey = (profileId, actorId) => canonical([profileId, actorId]);
const profileApproved = (profileId, actorId) => machineBody !== null && machineBody.approved_profiles.some(
  (p) => profileKey(p.client_profile_id, p.local_channel_actor_id) === profileKey(profileId, actorId));
function approveProfile(profileId, actorId) {
  if (!machineBody || profileApproved(profileId, actorId)) return;
  machineBody.approved_profiles.push({ client_profile_id: profileId, local_channel_actor_id: actorId });
  kept.save('machine', machineBody);
}
const registrationRefusal = registrationChecker(now, kept);
if (kept.load('machine')) registerMachine(kept.load('machine'));
// The enrollment ceremony answers before any machine session exists (handle, below), and has
// control routes of its own.
const enrollment = createEnrollmentRoutes();

// Route modules: each may answer a control route (control(method, path, body)), a machine route once
// the bearer is valid, before the agent routes (machine({...})) or after them (route(method, path,
// headers, body, entry)), and learn of a verified secret-action request (secretAction). An answer
// is [status, reply]; null for a route that is not the module's own.
const vaultModule = vaultRoutes({ state, now }, signer, kept);
useAuthorizer(signer);
// A browser action granted for a worker's form is written back on the browser channel's route.
const browserWritebacks = browserWritebackRoutes({ state, now }, vaultModule.vault);
const deliveryModule = deliveryJobRoutes({ state, now }, vaultModule.vault, browserWritebacks.grant);
// The browser worker's hello and its own connect (a browser profile, named by its
// native_browser_binding); an agent's connect goes on to pairing.
const browserModule = {
  machine: ({ method, path, body, entry }) => (
    path === '/v1/machine-seed/requester-apps/connect' && !body?.requested_metadata?.native_browser_binding
      ? null : handleBrowserRoute(method, path, body, entry,
        { now, machine: () => state.machine, registrationRefusal, approveProfile })),
  control: handleBrowserControl,
};
const routeModules = [
  browserModule,
  vaultModule,
  deliveryModule,
  browserWritebacks,
  pairingRoutes({ state, now, registrationRefusal, approveProfile, forTests: options.forTests }, signer),
  enrollment,
  administratorRoutes({
    now, serverURL: () => serverURL, registerMachine,
    bindBrowserCompanions: (bindings) => handleBrowserControl('POST', '/_dev/browser/authorizer', { bindings }),
  }, signer, vaultModule.vault, enrollment),
];
function moduleAnswer(call) {
  for (const module of routeModules) {
    const answer = call(module);
    if (answer) return answer;
  }
  return null;
}

// An idle poll (a poller's look for a job when there is none) is journaled without its headers
// and body: a connected machine makes one every second.
const shortVerdicts = new Set(['no_delivery_job']);
const shortFields = ['at_epoch_ms', 'method', 'url', 'client_port', 'raw_path', 'path', 'raw_query', 'verdict', 'scripted'];

// The bytes of each entry in state.journal, in the same order, and their sum.
const journalEntryBytes = [];
let journalMemory = 0;

function record(full) {
  const entry = shortVerdicts.has(full.verdict)
    ? Object.fromEntries(shortFields.filter((key) => key in full).map((key) => [key, full[key]])) : full;
  const line = stringify(entry) + '\n';
  state.journal.push(entry);
  journalEntryBytes.push(Buffer.byteLength(line));
  journalMemory += journalEntryBytes.at(-1);
  while (state.journal.length > journalMemoryEntries || journalMemory > journalMemoryBytes) {
    state.journal.shift();
    journalMemory -= journalEntryBytes.shift();
  }
  if (journalBytes > 0 && journalBytes + Buffer.byteLength(line) > journalRotateBytes) {
    renameSync(journalPath, earlierJournalPath);
    journalBytes = 0;
  }
  appendFileSync(journalPath, line, { mode: 0o600 });
  journalBytes += Buffer.byteLength(line);
}

// A request body as its journal entry keeps it: its text and parsed form, or, past the limit, the
// first bytes of its text and its size.
function journaledBody(bodyBytes, body) {
  if (bodyBytes.length <= journalBodyBytes) return { body_text: bodyBytes.toString('utf8'), body };
  return { body_text: bodyBytes.toString('utf8', 0, journalBodyBytes), body: null, body_bytes: bodyBytes.length };
}

function nextScript(method, path, verdict) {
  const index = state.scripts.findIndex((s) => s.path === path && (!s.method || s.method === method)
    && (!s.verdict || s.verdict === verdict));
  if (index < 0) return null;
  const [script] = state.scripts.splice(index, 1);
  return script;
}

function send(response, status, body) {
  const text = stringify(body);
  response.writeHead(status, { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) });
  response.end(text);
}

// A script that names no answer of its own (no status, body, raw or drop) delays the core's own
// answer: the request is taken at once, as a slow core takes it, and answered after delay_ms.
function scriptKeepsOwnAnswer(script) {
  return !script.drop && script.status === undefined && script.body === undefined && script.raw === undefined;
}

function answerScripted(request, response, script, ownStatus, ownReply) {
  setTimeout(() => {
    if (script.drop) {
      request.socket.destroy();
      return;
    }
    if (scriptKeepsOwnAnswer(script)) {
      if (!request.socket.destroyed) send(response, ownStatus, ownReply);
      return;
    }
    let text = script.raw !== undefined ? script.raw : (script.body === undefined ? '' : stringify(script.body));
    if (script.pad_to_bytes && Buffer.byteLength(text) < script.pad_to_bytes) {
      text += ' '.repeat(script.pad_to_bytes - Buffer.byteLength(text));
    }
    const headers = { 'Content-Type': 'application/json', 'Content-Length': Buffer.byteLength(text) };
    if (script.location) headers.Location = script.location;
    response.writeHead(script.status ?? 200, headers);
    response.end(text);
  }, script.delay_ms ?? 0);
}

// The tenant the machine is registered under must be named in every machine request.
function tenantMatches(headers) {
  const expected = state.machine?.tenant_id ?? '';
  return (headers['x-corvane-tenant-id'] ?? '') === expected;
}

function bearerSession(headers) {
  const match = /^Bearer (.+)$/.exec(headers.authorization ?? '');
  if (!match) return null;
  const session = state.sessions.get(match[1]);
  if (!session || now() >= session.expires_at_epoch_ms) return null;
  return session;
}

function handleChallenge(body, entry) {
  if (!state.machine || body?.machine_seed_id !== state.machine.seeded_machine_id) {
    entry.verdict = 'unknown_machine';
    return [404, { error: 'machine is not enrolled' }];
  }
  const challengeId = randomBytes(12).toString('hex');
  const nonce = randomBytes(16).toString('hex');
  const message = `brindell_worker_session:${state.machine.seeded_machine_id}:${challengeId}:${nonce}`;
  state.challenges.set(challengeId, { message, expires: now() + challengeLifetimeMs });
  entry.verdict = 'challenge_issued';
  return [200, { challenge: { challenge_id: challengeId, challenge_nonce: nonce }, message,
    expires_at_epoch_ms: now() + challengeLifetimeMs }];
}

function handleExchange(body, entry) {
  const challenge = state.challenges.get(body?.challenge_id);
  if (!state.machine || body?.machine_seed_id !== state.machine.seeded_machine_id || !challenge) {
    entry.verdict = 'unknown_challenge';
    return [401, { error: 'machine session challenge is not valid' }];
  }
  state.challenges.delete(body.challenge_id);
  if (now() >= challenge.expires) {
    entry.verdict = 'challenge_expired';
    return [401, { error: 'machine session challenge expired' }];
  }
  if (!verifyMachineSignature(state.machine.publicKey, challenge.message, body.signature)) {
    entry.verdict = 'session_signature_invalid';
    return [401, { error: 'machine session signature is not valid' }];
  }
  const token = randomBytes(24).toString('base64url');
  const expires = now() + state.machine.session_lifetime_ms;
  state.sessions.set(token, { expires_at_epoch_ms: expires });
  entry.verdict = 'session_opened';
  return [200, { access_token: token, expires_at_epoch_ms: expires }];
}

// An agent's look at a secret action it asked for: /v1/requests/<request id>, or .../wait to be
// answered once the outcome is known (or the wait limit has passed).
const requestOutcomePath = /^\/v1\/requests\/([0-9a-f]+)(\/wait)?$/;

// The action's outcome as the agent sees it: the machine's acknowledgement of its delivery job
// (non-secret details only), or that it is still pending or could not be delivered.
function currentOutcome(action) {
  if (action.delivery_refused) return { request_id: action.request_id, status: 'failed', error: 'delivery could not be prepared' };
  const acknowledgement = action.job_id ? deliveryModule.acknowledgement(action.job_id) : null;
  if (acknowledgement) return { request_id: action.request_id, status: 'completed', result: acknowledgement };
  // A job whose expiry passed before the machine acknowledged it is over: no machine runs it now
  // (the delivery module says so of an unacknowledged job only).
  if (action.job_id && deliveryModule.expiredUnacknowledged(action.job_id, now())) {
    return { request_id: action.request_id, status: 'expired', error: 'the delivery job expired before the machine acknowledged it' };
  }
  return null;
}

function requestOutcome(requestID, wait, entry) {
  const action = state.secretActions.find((candidate) => candidate.request_id === requestID);
  if (!action) {
    entry.verdict = 'unknown_request';
    return [404, { error: 'no such request' }];
  }
  const answer = (final) => {
    const outcome = currentOutcome(action);
    if (!outcome && !final) return null;
    entry.verdict = outcome ? 'request_outcome' : 'request_pending';
    return [200, outcome ?? { request_id: requestID, status: 'pending' }];
  };
  if (!wait) return answer(true);
  return [null, null, answer];
}

function handleMachineRoute(method, path, rawQuery, headers, bodyBytes, body, entry) {
  if (method === 'POST' && path === '/v1/machine-seed/session-challenge') return handleChallenge(body, entry);
  if (method === 'POST' && path === '/v1/machine-seed/session-exchange') return handleExchange(body, entry);
  if (!bearerSession(headers)) {
    entry.verdict = 'bearer_invalid';
    return [401, { error: 'machine session is not valid' }];
  }
  const early = moduleAnswer((m) => m.machine?.({ method, path, rawQuery, headers, bodyBytes, body, entry }));
  if (early) return early;
  if (isAgentRoute(method, path)) {
    const { proof, reason } = verifyRequestProof({
      header: headers['x-corvane-native-machine-proof'], method, path, rawQuery, bodyBytes, body,
      machine: state.machine, nowMs: now(), seenNonces: state.seenNonces,
    });
    entry.proof = proof ? 'verified' : reason;
    if (!proof) {
      entry.verdict = 'proof_refused';
      return [403, { error: 'request proof was refused' }];
    }
    if (!profileApproved(proof.requester_profile_id, proof.requester_actor_id)) {
      entry.verdict = 'profile_not_approved';
      return [403, { error: 'requester profile is not approved for this machine' }];
    }
    if (method === 'POST' && secretActionPaths.has(path)) {
      const requestId = randomBytes(8).toString('hex');
      const action = { request_id: requestId, path, body, proof };
      state.secretActions.push(action);
      for (const module of routeModules) module.secretAction?.(action);
      entry.verdict = 'secret_action_recorded';
      const grant = action.browser_action_grant ? { browser_action_grant: action.browser_action_grant } : {};
      return [202, { request_id: requestId, status: 'pending', ...grant }];
    }
    const outcome = method === 'GET' ? requestOutcomePath.exec(path) : null;
    if (outcome) return requestOutcome(outcome[1], Boolean(outcome[2]), entry);
    entry.verdict = 'answered';
    return [200, { method, path, query: queryObjectFromRaw(rawQuery) }];
  }
  const answer = moduleAnswer((m) => m.route?.(method, path, headers, body, entry));
  if (answer) return answer;
  entry.verdict = 'no_route';
  return [404, { error: 'no such route' }];
}

function handleControl(method, path, body) {
  const own = moduleAnswer((m) => m.control?.(method, path, body));
  if (own) return own;
  if (method === 'POST' && path === '/_dev/machine') {
    registerMachine(body);
    return [200, { registered: true }];
  }
  if (method === 'POST' && path === '/_dev/approved-profiles') {
    // { client_profile_id, local_channel_actor_id }: a profile a test's own signer device approved.
    if (!state.machine) return [409, { error: 'no machine is enrolled' }];
    approveProfile(body.client_profile_id, body.local_channel_actor_id);
    return [200, { approved_profiles: machineBody.approved_profiles }];
  }
  if (method === 'POST' && path === '/_dev/script') {
    // { path, method?, verdict?, status?, body?, raw?, pad_to_bytes?, delay_ms?, drop?, location? }:
    // the next answer of that route (with verdict: the next to which the core gave that verdict),
    // after the core's own checks have been journaled; with only delay_ms, the core's own answer
    // after that delay.
    state.scripts.push(body);
    return [200, { scripted: state.scripts.length }];
  }
  if (method === 'POST' && path === '/_dev/clock') {
    // { now_ms } sets the core's clock, { advance_ms } moves it.
    if (typeof body.now_ms === 'number') state.clockOffsetMs = body.now_ms - Date.now();
    if (typeof body.advance_ms === 'number') state.clockOffsetMs += body.advance_ms;
    return [200, { now_ms: now() }];
  }
  if (method === 'GET' && path === '/_dev/journal') return [200, { entries: state.journal }];
  if (method === 'GET' && path === '/_dev/secret-actions') return [200, { requests: state.secretActions }];
  return [404, { error: 'no such control route' }];
}

// A held answer: `later(final)` gives [status, reply] once it can, and must when `final` is true.
function answerWhenReady(request, response, entry, later, deadline) {
  const ready = later(now() >= deadline || request.socket.destroyed);
  if (!ready) {
    setTimeout(() => answerWhenReady(request, response, entry, later, deadline), outcomeWaitStepMs);
    return;
  }
  entry.scripted = false;
  record(entry);
  send(response, ready[0], ready[1]);
}

function handle(request, response) {
  const chunks = [];
  let size = 0;
  request.on('data', (chunk) => {
    size += chunk.length;
    if (size > maximumRequestBytes) request.socket.destroy();
    else chunks.push(chunk);
  });
  request.on('end', () => {
    const bodyBytes = Buffer.concat(chunks);
    const [rawPath, ...rest] = request.url.split('?');
    const rawQuery = rest.join('?');
    let path;
    try {
      path = decodeURIComponent(rawPath);
    } catch {
      path = null;
    }
    let body = null;
    let bodyParsed = bodyBytes.length === 0;
    if (bodyBytes.length > 0) {
      try {
        body = parse(bodyBytes.toString('utf8'));
        bodyParsed = true;
      } catch {
        body = null;
      }
    }
    if (path !== null && path.startsWith('/_dev/')) {
      if (!controlAllowed(request.headers)) {
        send(response, 401, { error: 'the control token is missing or wrong' });
        return;
      }
      const [status, reply] = handleControl(request.method, path, body ?? {});
      send(response, status, reply);
      return;
    }
    const entry = {
      at_epoch_ms: now(), method: request.method, url: request.url, client_port: request.socket.remotePort,
      raw_path: rawPath, path, raw_query: rawQuery,
      query: path === null ? null : queryObjectFromRaw(rawQuery), headers: request.headers,
      ...journaledBody(bodyBytes, body),
    };
    let status;
    let reply;
    let later = null;
    const enrollmentAnswer = path === null || !bodyParsed ? null
      : enrollment.handle(request.method, path, request.headers, body, entry);
    if (path === null || !bodyParsed) {
      entry.verdict = 'malformed_request';
      [status, reply] = [400, { error: 'request is malformed' }];
    } else if (enrollmentAnswer) {
      [status, reply] = enrollmentAnswer;
    } else if (!tenantMatches(request.headers)) {
      entry.verdict = 'tenant_mismatch';
      [status, reply] = [403, { error: 'tenant does not match' }];
    } else {
      try {
        [status, reply, later] = handleMachineRoute(request.method, path, rawQuery, request.headers, bodyBytes, body, entry);
      } catch (error) {
        entry.verdict = `core_error: ${error.message}`;
        [status, reply] = [500, { error: 'core failed' }];
      }
    }
    if (later) {
      answerWhenReady(request, response, entry, later, now() + outcomeWaitLimitMs);
      return;
    }
    if (status === dropConnection) {
      entry.verdict = 'connection_dropped';
      record(entry);
      request.socket.destroy();
      return;
    }
    const script = path === null ? null : nextScript(request.method, path, entry.verdict);
    entry.scripted = Boolean(script);
    record(entry);
    // A reply whose connection died before it was all written never reached the machine: the
    // route that made it takes back what it handed out.
    response.on('close', () => {
      if (!response.writableFinished) entry.undelivered?.();
    });
    if (script) answerScripted(request, response, script, status, reply);
    else send(response, status, reply);
  });
}

let server;
let scheme = 'http';
if (options.https) {
  const tls = makeThrowawayTls(options.stateDir);
  server = https.createServer({ key: tls.key, cert: tls.cert }, handle);
  scheme = 'https';
} else {
  server = http.createServer(handle);
}
server.keepAliveTimeout = 60000;

console.log('corvane development core: holds no real secrets and listens on loopback only');
const listening = options.listeningDescriptor === null
  ? { port: options.port, host: '127.0.0.1' }
  : { fd: options.listeningDescriptor };
server.listen(listening, () => {
  const url = `${scheme}://127.0.0.1:${server.address().port}`;
  serverURL = url;
  writeFileSync(join(options.stateDir, 'url'), url + '\n', { mode: 0o600 });
  console.log(`listening on ${url}`);
});

function stop() {
  server.close();
  server.closeAllConnections?.();
  process.exit(0);
}
process.stdin.on('end', stop);
process.stdin.on('error', stop);
process.stdin.resume();
process.on('SIGTERM', stop);


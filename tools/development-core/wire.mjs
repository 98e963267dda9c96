// The byte forms the core rebuilds from what it receives, written from the wire rules alone: the
// canonical JSON of signed objects, the canonical query string and the request proof's checks.
import { createHash } from 'node:crypto';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { canonical, compareCodePoints, isInteger, parse } from './canonical_json.mjs';

export { canonical };

export function sha256Hex(data) {
  return createHash('sha256').update(data).digest('hex');
}

// RFC 3986 unreserved bytes kept, every other byte as %XX (upper case).
export function encodeComponent(text) {
  let out = '';
  for (const byte of Buffer.from(text, 'utf8')) {
    const c = String.fromCharCode(byte);
    if (/[A-Za-z0-9\-._~]/.test(c)) out += c;
    else out += '%' + byte.toString(16).toUpperCase().padStart(2, '0');
  }
  return out;
}

function decodeComponent(text) {
  return decodeURIComponent(text);
}

// The pairs of a received raw query (no "+" for space: the sender never writes one), sorted by
// name, then value, in byte order, and written again.
export function canonicalQueryFromRaw(rawQuery) {
  const pairs = [];
  if (rawQuery) {
    for (const piece of rawQuery.split('&')) {
      if (piece === '') continue;
      const eq = piece.indexOf('=');
      const name = eq < 0 ? piece : piece.slice(0, eq);
      const value = eq < 0 ? '' : piece.slice(eq + 1);
      pairs.push([decodeComponent(name), decodeComponent(value)]);
    }
  }
  pairs.sort((a, b) => compareCodePoints(a[0], b[0]) || compareCodePoints(a[1], b[1]));
  return pairs.map(([n, v]) => encodeComponent(n) + '=' + encodeComponent(v)).join('&');
}

export function queryObjectFromRaw(rawQuery) {
  const query = {};
  if (!rawQuery) return query;
  for (const piece of rawQuery.split('&')) {
    if (piece === '') continue;
    const eq = piece.indexOf('=');
    const name = decodeComponent(eq < 0 ? piece : piece.slice(0, eq));
    const value = decodeComponent(eq < 0 ? '' : piece.slice(eq + 1));
    if (name in query) query[name] = [].concat(query[name], value);
    else query[name] = value;
  }
  return query;
}

// Padded standard base64 and nothing else (no white space, no missing padding, no trailing
// bits or bytes): the bytes, or null.
export function standardBase64Decode(text) {
  if (typeof text !== 'string' || !/^[A-Za-z0-9+/]*={0,2}$/.test(text) || text.length % 4 !== 0) return null;
  const bytes = Buffer.from(text, 'base64');
  return bytes.toString('base64') === text ? bytes : null;
}

export function base64UrlDecode(text) {
  if (!/^[A-Za-z0-9\-_]*$/.test(text)) return null;
  return Buffer.from(text.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
}

// Routes an agent may reach; the core asks each of them for a request proof.
const agentFixedRoutes = new Set([
  'GET /v1/services', 'GET /v1/tools', 'GET /v1/tools/search', 'GET /v1/vault/protected-items',
  'GET /v1/vault/delivery-targets', 'GET /v1/vault/secret-delivery-capabilities', 'GET /v1/vault/record-categories',
  'POST /v1/vault/protected-items/discover', 'POST /v1/vault/secret-actions/run-bundles',
  'POST /v1/vault/secret-access-grants/request', 'POST /v1/requester/password-health/list',
  'POST /v1/vault/secret-actions/browser-password', 'POST /v1/vault/secret-actions/browser-capture-secret',
  'POST /v1/vault/protected-items', 'POST /v1/vault/protected-items/new-id', 'POST /v1/vault/records/search',
]);
const agentPatternRoutes = [
  [['v1', 'tools', null], ['GET']],
  [['v1', 'vault', 'protected-items', null], ['GET', 'PATCH']],
  [['v1', 'vault', 'protected-items', null, 'inject'], ['POST']],
  [['v1', 'vault', 'protected-items', null, 'trash'], ['POST']],
  [['v1', 'vault', 'records', null, 'read'], ['POST']],
  [['v1', 'requests', null], ['GET']],
  [['v1', 'requests', null, 'wait'], ['GET']],
  [['v1', 'tasks', null], ['GET']],
];

export function isAgentRoute(method, path) {
  if (agentFixedRoutes.has(`${method} ${path}`)) return true;
  const segments = path.split('/').filter((s) => s !== '');
  return agentPatternRoutes.some(([shape, methods]) => shape.length === segments.length &&
    shape.every((literal, i) => literal === null || literal === segments[i]) && methods.includes(method));
}

export const secretActionPaths = new Set([
  '/v1/vault/secret-actions/browser-password', '/v1/vault/secret-actions/browser-capture-secret',
  '/v1/vault/secret-actions/run-bundles',
]);

const proofLifetimeMs = 120000;
const clockSkewMs = 5000;
const proofFields = [
  'type', 'version', 'purpose', 'seeded_machine_id', 'machine_key_fingerprint', 'audience', 'security_domain',
  'requester_profile_id', 'requester_actor_id', 'profile_store_generation', 'profile_store_sha256',
  'helper_session_epoch', 'method', 'path', 'query_string', 'body_sha256', 'request_nonce', 'issued_at_epoch_ms',
  'expires_at_epoch_ms', 'machine_signature',
].sort();

// Checks one request proof header against the request as received (its body's bytes and the value
// the core read from them). Gives { proof } or { reason }.
export function verifyRequestProof({ header, method, path, rawQuery, bodyBytes, body, machine, nowMs, seenNonces }) {
  if (!header) return { reason: 'proof_missing' };
  const decoded = base64UrlDecode(header);
  if (!decoded) return { reason: 'proof_not_base64url' };
  let proof;
  try {
    proof = parse(decoded.toString('utf8'));
  } catch {
    return { reason: 'proof_not_json' };
  }
  if (!proof || typeof proof !== 'object' || Array.isArray(proof)) return { reason: 'proof_not_object' };
  if (canonical(proof) !== decoded.toString('utf8')) return { reason: 'proof_not_canonical' };
  if (canonical(Object.keys(proof).sort()) !== canonical(proofFields)) return { reason: 'proof_fields' };
  if (proof.type !== 'corvane.native_machine_request_proof.v1' || proof.version !== 1 ||
      proof.purpose !== 'ordinary_request_admission') return { reason: 'proof_type' };
  if (proof.seeded_machine_id !== machine.seeded_machine_id) return { reason: 'proof_machine' };
  const fingerprint = sha256Hex(machine.publicKey);
  if (proof.machine_key_fingerprint !== fingerprint) return { reason: 'proof_fingerprint' };
  if (proof.audience !== machine.audience) return { reason: 'proof_audience' };
  if (proof.security_domain !== (machine.tenant_id || 'local')) return { reason: 'proof_security_domain' };
  if (proof.method !== method) return { reason: 'proof_method' };
  if (proof.path !== path) return { reason: 'proof_path' };
  let query;
  try {
    query = canonicalQueryFromRaw(rawQuery);
  } catch {
    return { reason: 'query_not_decodable' };
  }
  if (proof.query_string !== query) return { reason: 'proof_query' };
  const bodyDigest = sha256Hex(bodyBytes.length > 0 ? Buffer.from(canonical(body), 'utf8') : Buffer.alloc(0));
  if (proof.body_sha256 !== bodyDigest) return { reason: 'proof_body' };
  if (!Number.isSafeInteger(proof.issued_at_epoch_ms) || !Number.isSafeInteger(proof.expires_at_epoch_ms) ||
      proof.expires_at_epoch_ms - proof.issued_at_epoch_ms !== proofLifetimeMs) return { reason: 'proof_window' };
  if (proof.issued_at_epoch_ms > nowMs + clockSkewMs || nowMs >= proof.expires_at_epoch_ms) {
    return { reason: 'proof_expired' };
  }
  if (typeof proof.request_nonce !== 'string' || !/^[0-9a-f]{32}$/.test(proof.request_nonce)) {
    return { reason: 'proof_nonce' };
  }
  if (seenNonces.has(proof.request_nonce)) return { reason: 'proof_replayed' };
  if (!isInteger(proof.profile_store_generation) || proof.profile_store_generation <= 0) {
    return { reason: 'proof_profile_store' };
  }
  for (const key of ['requester_profile_id', 'requester_actor_id', 'helper_session_epoch']) {
    if (typeof proof[key] !== 'string' || proof[key] === '') return { reason: `proof_${key}` };
  }
  const block = proof.machine_signature;
  if (!block || block.key_algorithm !== 'ml_dsa_65_secure_enclave' || block.key_fingerprint !== fingerprint ||
      typeof block.signature !== 'string') return { reason: 'proof_signature_block' };
  const unsigned = { ...proof };
  delete unsigned.machine_signature;
  const signature = standardBase64Decode(block.signature);
  if (!signature) return { reason: 'proof_signature_encoding' };
  if (!ml_dsa65.verify(signature, Buffer.from(canonical(unsigned), 'utf8'), machine.publicKey)) {
    return { reason: 'proof_signature' };
  }
  seenNonces.add(proof.request_nonce);
  return { proof };
}

export function verifyMachineSignature(publicKey, message, signatureText) {
  const signature = standardBase64Decode(signatureText);
  if (!signature) return false;
  return ml_dsa65.verify(signature, Buffer.from(message, 'utf8'), publicKey);
}

// The browser companion's routes of the development core: the requester-app connect that enrolls a
// browser companion ("pairing"), and the browser companion hello.
//
// A connect is answered "awaiting approval" until a test has given the authorizer the bindings of
// the machine's lifecycle record and turned approval on; then the core approves the caller guard
// it was shown and answers with a requester profile authorization signed by the authorizer, the
// vault's signer device, whose P-256 key this core makes and keeps. A hello is acknowledged for a profile the core approved;
// for any other, or after the test made the core forget its companions, the core answers that the
// companion must enroll again.
//
// Control routes (under /_dev/browser/):
//   POST authorizer { bindings?: { tenant_id, vault_id, core_base_url, seeded_machine_id,
//                     signer_device_id } }   answers { public_key }: the authorizer's key as a
//                     standard base64 X9.63 point, for the record to name
//   POST approval   { approve: true|false }
//   POST forget     {}   forget every approved companion
//   POST ready      { browser_action_ready: any JSON value, or absent to leave it out }
import { randomBytes, sign } from 'node:crypto';
import { connectBodyKeys } from './registration.mjs';
import { canonical, sha256Hex } from './wire.mjs';

export const connectPath = '/v1/machine-seed/requester-apps/connect';
export const helloPath = '/v1/machine-seed/browser-companion/hello';

// How long an authorization the core signs stays valid: well inside the hour the actuator accepts.
const authorizationLifetimeMs = 600000;

const helloKeys = ['browser_install_identity', 'browser_channel_id', 'browser_name', 'profile_label',
  'extension_id', 'extension_channel', 'extension_version', 'native_host_name'];

const hasExactly = (object, keys) => object !== null && typeof object === 'object' && !Array.isArray(object) &&
  canonical(Object.keys(object).sort()) === canonical([...keys].sort());

const browser = {
  authorizer: null,
  approve: false,
  // client_profile_id → local_channel_actor_id of every companion the core approved.
  companions: new Map(),
  ready: { browser_action_ready: true },
};

// The vault's signer device signs the authorizations too: one authorizer, as a vault has one, so a
// record naming it both trusts the approved profiles and verifies the vault-key certificates.
export function useAuthorizer({ privateKey, publicKey }) {
  browser.authorizer = { key: privateKey, point: publicKey, bindings: null };
}

function bindingsFrom(body, point) {
  const fingerprint = sha256Hex(point);
  return {
    tenant_id: body.tenant_id, vault_id: body.vault_id, core_base_url: body.core_base_url,
    seeded_machine_id: body.seeded_machine_id, signer_device_id: body.signer_device_id,
    signing_key_id: fingerprint.slice(0, 16), signing_key_fingerprint: fingerprint,
  };
}

function signedAuthorization(body, core) {
  const nowMs = core.now();
  const { key, bindings } = browser.authorizer;
  const profileId = body.client_profile_id;
  const actorId = browser.companions.get(profileId) ?? `actor-${randomBytes(8).toString('hex')}`;
  const enrollmentId = `enrollment-${randomBytes(6).toString('hex')}`;
  const guard = body.requested_metadata.native_caller_guard;
  const operation = {
    effect_type: 'local_channel_actor_enrollment',
    enrollment_id: enrollmentId,
    client_profile_id: profileId,
    local_channel_actor_id: actorId,
    caller_guard: guard,
  };
  const binding = body.requested_metadata.native_browser_binding;
  if (binding !== undefined) operation.requester_metadata = { native_browser_binding: binding };
  const fields = {
    type: 'corvane.trusted_operation_authorization.v1',
    version: 1,
    capability_kind: 'requester_profile_enrollment',
    decision: 'approve_once',
    ...bindings,
    issued_at_epoch_ms: nowMs,
    expires_at_epoch_ms: nowMs + authorizationLifetimeMs,
    nonce: randomBytes(16).toString('hex'),
    enrollment_id: enrollmentId,
    request_id: `request-${randomBytes(6).toString('hex')}`,
    approval_id: `approval-${randomBytes(6).toString('hex')}`,
    operation_hash: sha256Hex(Buffer.from(canonical(operation), 'utf8')),
    client_profile_id: profileId,
    local_channel_actor_id: actorId,
    caller_guard: guard,
    operation,
  };
  browser.companions.set(profileId, actorId);
  core.approveProfile(profileId, actorId);
  const signature = sign('sha256', Buffer.from(canonical(fields), 'utf8'), key).toString('base64');
  return { ...fields, signature };
}

function handleConnect(body, entry, core) {
  if (!hasExactly(body, connectBodyKeys) || typeof body.client_profile_id !== 'string' || body.client_profile_id === '' ||
      body.requested_metadata === null || typeof body.requested_metadata !== 'object') {
    entry.verdict = 'connect_malformed';
    return [400, { error: 'connect request is malformed' }];
  }
  const refusal = core.registrationRefusal(body, core.machine());
  entry.registration = refusal ?? 'verified';
  if (refusal) {
    entry.verdict = 'registration_refused';
    return [403, { error: 'local channel registration was refused' }];
  }
  if (!browser.approve || !browser.authorizer?.bindings) {
    entry.verdict = 'awaiting_approval';
    return [200, { result: { status: 'awaiting_approval' } }];
  }
  entry.verdict = 'enrollment_approved';
  return [200, { result: { status: 'approved', requester_profile_authorization: signedAuthorization(body, core) } }];
}

function handleHello(body, entry) {
  if (!hasExactly(body, helloKeys)) {
    entry.verdict = 'hello_malformed';
    return [400, { error: 'browser hello is malformed' }];
  }
  if (!browser.companions.has(body.profile_label)) {
    entry.verdict = 'companion_unknown';
    return [200, { browser_companion_enrollment_required: true }];
  }
  entry.verdict = 'hello_acknowledged';
  return [200, { browser_companion_enrollment_required: false, ...browser.ready }];
}

// The answer of a browser route as [status, body], or null for any other route. Runs after the
// machine session was checked. `core` gives the core's clock (now), its enrolled machine, the check
// of a connect's registration (registrationRefusal) and the record of approved profiles
// (approveProfile).
export function handleBrowserRoute(method, path, body, entry, core) {
  if (method === 'POST' && path === connectPath) return handleConnect(body, entry, core);
  if (method === 'POST' && path === helloPath) return handleHello(body, entry);
  return null;
}

// The answer of a browser control route, or null for any other route.
export function handleBrowserControl(method, path, body) {
  if (method !== 'POST') return null;
  if (path === '/_dev/browser/authorizer') {
    const signer = browser.authorizer;
    if (body.bindings) signer.bindings = bindingsFrom(body.bindings, signer.point);
    return [200, { public_key: signer.point.toString('base64') }];
  }
  if (path === '/_dev/browser/approval') {
    browser.approve = body.approve === true;
    return [200, { approve: browser.approve }];
  }
  if (path === '/_dev/browser/forget') {
    browser.companions.clear();
    return [200, { forgotten: true }];
  }
  if (path === '/_dev/browser/ready') {
    browser.ready = 'browser_action_ready' in body ? { browser_action_ready: body.browser_action_ready } : {};
    return [200, browser.ready];
  }
  return null;
}

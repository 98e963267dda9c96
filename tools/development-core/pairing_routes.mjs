// The requester-app connect route: a local app asks, through the actuator, to be connected to the
// vault as a requester. The core checks the machine-signed local channel registration in the
// body, then answers as the vault's owner decided: still awaiting approval, or approved with a
// requester profile authorization signed by the vault's signer device (signer_device.mjs).
//
// Control:
//   GET  /_dev/authorizer  the signer device: { signer_device_id, signer_public_key (standard
//                          base64 of the X9.63 point), signer_key_id, signer_key_fingerprint }
//   POST /_dev/pairing     how later connects are answered: { decision: "approve" | "await",
//                          vault_id, local_channel_actor_id, principal_local_channel_actor_id? }
//                          (the principal's actor defaults to the authorized one)
import { randomBytes } from 'node:crypto';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { canonical, sha256Hex } from './wire.mjs';

const connectPath = '/v1/machine-seed/requester-apps/connect';
// How long an approval's authorization stays valid, well inside the hour the requester accepts.
const authorizationLifetimeMs = 600000;
const registrationKeys = [
  'type', 'version', 'seeded_machine_id', 'machine_key_fingerprint', 'local_channel_actor_profile_id',
  'requested_display_name', 'requested_app_identifier', 'requested_platform', 'requested_executable_path',
  'requested_code_signing_identity', 'issued_at_epoch_ms', 'nonce',
];
const connectBodyKeys = [
  'client_profile_id', 'requested_display_name', 'requested_note', 'requested_profile', 'requested_tags',
  'requested_metadata', 'requested_app_identifier', 'requested_platform', 'requested_executable_path',
  'requested_code_signing_identity', 'client_public_key', 'key_algorithm', 'key_id', 'request_enrollment',
  'display_metadata_refresh_only',
];

const hex = (bytes) => randomBytes(bytes).toString('hex');
const sameKeys = (object, keys) => canonical(Object.keys(object).sort()) === canonical([...keys].sort());

// Why the body's registration is not the enrolled machine's, or null when it is.
function registrationRefusal(body, machine) {
  if (!body || typeof body !== 'object' || !sameKeys(body, connectBodyKeys)) return 'connect_body_keys';
  const metadata = body.requested_metadata;
  const proof = metadata?.local_channel_registration_proof;
  if (!proof || typeof proof !== 'object') return 'registration_missing';
  if (!sameKeys(proof, [...registrationKeys, 'signature', 'signature_algorithm'])) return 'registration_keys';
  const fingerprint = sha256Hex(machine.publicKey);
  if (proof.type !== 'corvane.local_channel_registration.v1' || proof.version !== 1) return 'registration_type';
  if (proof.seeded_machine_id !== machine.seeded_machine_id) return 'registration_machine';
  if (proof.machine_key_fingerprint !== fingerprint || body.key_id !== fingerprint.slice(0, 16)) {
    return 'registration_fingerprint';
  }
  if (body.client_public_key !== machine.publicKey.toString('base64')) return 'registration_public_key';
  if (proof.local_channel_actor_profile_id !== body.client_profile_id) return 'registration_profile';
  if (proof.signature_algorithm !== 'ml_dsa_65_secure_enclave' || body.key_algorithm !== proof.signature_algorithm) {
    return 'registration_algorithm';
  }
  const unsigned = Object.fromEntries(registrationKeys.map((key) => [key, proof[key]]));
  const signature = Buffer.from(String(proof.signature), 'base64');
  if (!ml_dsa65.verify(signature, Buffer.from(canonical(unsigned), 'utf8'), machine.publicKey)) {
    return 'registration_signature';
  }
  const guard = metadata.native_caller_guard;
  if (!guard || typeof guard !== 'object' || Array.isArray(guard)) return 'caller_guard_missing';
  return null;
}

export function pairingRoutes({ state, now }, signer) {
  let pairing = { decision: 'await' };

  function authorization(body, actorId) {
    const guard = body.requested_metadata.native_caller_guard;
    const enrollmentId = `enrollment-${hex(6)}`;
    const operation = {
      effect_type: 'local_channel_actor_enrollment', enrollment_id: enrollmentId,
      client_profile_id: body.client_profile_id, local_channel_actor_id: actorId, caller_guard: guard,
    };
    const binding = body.requested_metadata.native_browser_binding;
    if (binding && typeof binding === 'object') operation.requester_metadata = { native_browser_binding: binding };
    const issued = now();
    const fields = {
      type: 'corvane.trusted_operation_authorization.v1', version: 1,
      capability_kind: 'requester_profile_enrollment', decision: 'approve_once',
      tenant_id: state.machine.tenant_id, vault_id: pairing.vault_id, core_base_url: state.machine.audience,
      seeded_machine_id: state.machine.seeded_machine_id, signer_device_id: signer.deviceID,
      signing_key_id: signer.keyID,
      signing_key_fingerprint: signer.fingerprint,
      issued_at_epoch_ms: issued, expires_at_epoch_ms: issued + authorizationLifetimeMs, nonce: hex(16),
      enrollment_id: enrollmentId, request_id: `request-${hex(6)}`, approval_id: `approval-${hex(6)}`,
      operation_hash: sha256Hex(Buffer.from(canonical(operation), 'utf8')),
      client_profile_id: body.client_profile_id, local_channel_actor_id: actorId, caller_guard: guard, operation,
    };
    return { ...fields, signature: signer.sign(fields) };
  }

  function route(method, path, headers, body, entry) {
    if (method !== 'POST' || path !== connectPath) return null;
    const refusal = registrationRefusal(body, state.machine);
    entry.registration = refusal ?? 'verified';
    if (refusal) {
      entry.verdict = 'registration_refused';
      return [403, { error: 'local channel registration was refused' }];
    }
    if (pairing.decision !== 'approve') {
      entry.verdict = 'connect_awaiting_approval';
      return [200, { status: 'awaiting_approval',
        result: { client_profile_id: body.client_profile_id, enrollment_status: 'pending_approval' } }];
    }
    const actorId = pairing.local_channel_actor_id;
    entry.verdict = 'connect_approved';
    return [200, { status: 'completed', result: {
      local_channel_actor_principal: {
        local_channel_actor_id: pairing.principal_local_channel_actor_id ?? actorId,
        client_profile_id: body.client_profile_id, status: 'active',
      },
      requester_profile_authorization: authorization(body, actorId),
    } }];
  }

  function control(method, path, body) {
    if (method === 'GET' && path === '/_dev/authorizer') return [200, signer.description];
    if (method === 'POST' && path === '/_dev/pairing') {
      pairing = { ...body };
      return [200, { pairing }];
    }
    return null;
  }

  return { route, control };
}

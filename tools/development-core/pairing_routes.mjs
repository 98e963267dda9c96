// The requester-app connect route: a local app asks, through the actuator, to be connected to the
// vault as a requester. The core checks the machine-signed local channel registration in the
// body (registration.mjs), then answers as the vault's owner decided: still awaiting approval, or
// approved with a requester profile authorization signed by the vault's signer device
// (signer_device.mjs); the profile and actor it approved may then send agent requests.
//
// Control:
//   GET  /_dev/authorizer  the signer device: { signer_device_id, signer_public_key (standard
//                          base64 of the X9.63 point), signer_key_id, signer_key_fingerprint }
//   GET  /_dev/authorizer/key  (a core started --for-tests only) its throw-away private key
//                          { signer_private_key (standard base64 of the 32-byte scalar) }, for a test that plays the person at the signer
//                          device for the rest of the setup (the bootstrap and the enrollment
//                          authorization), so that the vault's signer is one key throughout
//   POST /_dev/pairing     how later connects are answered: { decision: "approve" | "await",
//                          vault_id, local_channel_actor_id, principal_local_channel_actor_id? }
//                          (the principal's actor defaults to the authorized one)
import { randomBytes } from 'node:crypto';
import { canonical, sha256Hex } from './wire.mjs';

const connectPath = '/v1/machine-seed/requester-apps/connect';
// How long an approval's authorization stays valid, well inside the hour the requester accepts.
const authorizationLifetimeMs = 600000;

const hex = (bytes) => randomBytes(bytes).toString('hex');

export function pairingRoutes({ state, now, registrationRefusal, approveProfile, forTests }, signer) {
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
    const guard = body?.requested_metadata?.native_caller_guard;
    const refusal = registrationRefusal(body, state.machine) ??
      (!guard || typeof guard !== 'object' || Array.isArray(guard) ? 'caller_guard_missing' : null);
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
    approveProfile(body.client_profile_id, actorId);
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
    if (forTests && method === 'GET' && path === '/_dev/authorizer/key') {
      const scalar = Buffer.from(signer.privateKey.export({ format: 'jwk' }).d, 'base64url');
      return [200, { signer_private_key: scalar.toString('base64') }];
    }
    if (method === 'POST' && path === '/_dev/pairing') {
      pairing = { ...body };
      return [200, { pairing }];
    }
    return null;
  }

  return { route, control };
}

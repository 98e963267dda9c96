// Independent check of the local channel enrollment. Our side (the test-only program named by
// CORVANE_CORE_CHANNEL_INTEROP_TOOL, itself the caller) builds the connect body of a requester-app
// enrollment; this side reads it as the core would: exactly 15 keys, the 14-key registration proof
// whose ML-DSA-65 signature over the 12 signed fields verifies with @noble/post-quantum under the
// machine's public key, and the key fingerprint and id. Then this side, as the core's signer device
// (a node:crypto P-256 key), approves the observed caller guard in a trusted operation
// authorization, and our side installs the profile from it.
import { createHash, generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { check, crashed, finish, canonical, ourTool, x963 } from './check_kit.mjs';

const { ours, close } = ourTool('CORVANE_CORE_CHANNEL_INTEROP_TOOL', 'core-channel-interop-');

const utf8 = (text) => Buffer.from(text, 'utf8');
const sha256Hex = (bytes) => createHash('sha256').update(bytes).digest('hex');
const without = (object, ...keys) => Object.fromEntries(Object.entries(object).filter(([k]) => !keys.includes(k)));

const connectKeys = ['client_profile_id', 'requested_display_name', 'requested_note', 'requested_profile',
  'requested_tags', 'requested_metadata', 'requested_app_identifier', 'requested_platform',
  'requested_executable_path', 'requested_code_signing_identity', 'client_public_key', 'key_algorithm', 'key_id',
  'request_enrollment', 'display_metadata_refresh_only'];
const registrationKeys = ['type', 'version', 'seeded_machine_id', 'machine_key_fingerprint',
  'local_channel_actor_profile_id', 'requested_display_name', 'requested_app_identifier', 'requested_platform',
  'requested_executable_path', 'requested_code_signing_identity', 'issued_at_epoch_ms', 'nonce'];
const sameKeys = (object, keys) => canonical(Object.keys(object).sort()) === canonical([...keys].sort());

try {
  const signer = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const signerPoint = x963(signer.publicKey);
  const intent = {
    client_profile_id: 'profile-interop',
    payload: { requested_display_name: 'Interop Agent', requested_tags: ['interop'], requested_metadata: { label: 'kept' } },
  };
  const answer = ours({ operation: 'connect', signer_public_key: signerPoint.toString('base64'), intent });
  check(`our side built the connect body (${answer.error})`, answer.connect_body !== undefined);
  const body = answer.connect_body;
  const lifecycle = answer.lifecycle;

  check('15 connect keys', Object.keys(body).length === 15 && sameKeys(body, connectKeys));
  check('enrollment request', body.request_enrollment === true && body.display_metadata_refresh_only === false);
  check('what the app asked for', body.client_profile_id === 'profile-interop' &&
    body.requested_display_name === 'Interop Agent' && body.requested_note === null && body.requested_profile === null &&
    canonical(body.requested_tags) === '["interop"]' && body.requested_metadata.label === 'kept');

  const machineKey = Buffer.from(body.client_public_key, 'base64');
  const fingerprint = sha256Hex(machineKey);
  check('machine key is the record\'s', body.client_public_key === lifecycle.machine_identity_public_key);
  check('key algorithm and id', body.key_algorithm === 'ml_dsa_65_secure_enclave' && body.key_id === fingerprint.slice(0, 16));

  const metadata = body.requested_metadata;
  const guard = metadata.native_caller_guard;
  check('core URL of the record', metadata.native_core_base_url === lifecycle.core_base_url);
  check('the caller is our program', guard.stable_executable_realpath === body.requested_executable_path &&
    guard.requester_profile_id === 'profile-interop' && guard.platform === 'macos');

  const proof = metadata.local_channel_registration_proof;
  const registration = without(proof, 'signature', 'signature_algorithm');
  check('14 proof keys', Object.keys(proof).length === 14 && proof.signature_algorithm === 'ml_dsa_65_secure_enclave');
  check('12 signed keys', sameKeys(registration, registrationKeys));
  check('registration binds machine and request', registration.type === 'corvane.local_channel_registration.v1' &&
    registration.version === 1 && registration.seeded_machine_id === lifecycle.seeded_machine_id &&
    registration.machine_key_fingerprint === fingerprint &&
    registration.local_channel_actor_profile_id === body.client_profile_id &&
    ['requested_display_name', 'requested_app_identifier', 'requested_platform', 'requested_executable_path',
      'requested_code_signing_identity'].every((key) => registration[key] === body[key]));
  check('fresh nonce', /^[0-9a-f]{32}$/.test(registration.nonce));
  check('issued now', Math.abs(registration.issued_at_epoch_ms - Date.now()) < 60000);

  const signature = Buffer.from(proof.signature, 'base64');
  check('padded standard base64 signature', proof.signature === signature.toString('base64'));
  check('ML-DSA-65 registration signature', ml_dsa65.verify(signature, utf8(canonical(registration)), machineKey));
  const altered = { ...registration, requested_display_name: 'Other Agent' };
  check('signature refuses a changed registration', !ml_dsa65.verify(signature, utf8(canonical(altered)), machineKey));
  check('signature_algorithm is not signed', !ml_dsa65.verify(signature, utf8(canonical(without(proof, 'signature'))), machineKey));

  // The core approves the observed caller for a local channel actor, signed by the signer device.
  const now = Date.now();
  const operation = {
    effect_type: 'local_channel_actor_enrollment',
    enrollment_id: 'enrollment-interop',
    client_profile_id: 'profile-interop',
    local_channel_actor_id: 'actor-interop',
    caller_guard: guard,
  };
  const fields = {
    type: 'corvane.trusted_operation_authorization.v1',
    version: 1,
    capability_kind: 'requester_profile_enrollment',
    decision: 'approve_once',
    tenant_id: lifecycle.tenant_id,
    vault_id: lifecycle.vault_id,
    core_base_url: lifecycle.core_base_url + '/',
    seeded_machine_id: lifecycle.seeded_machine_id,
    signer_device_id: lifecycle.signer_device_id,
    signing_key_id: sha256Hex(signerPoint).slice(0, 16),
    signing_key_fingerprint: sha256Hex(signerPoint),
    issued_at_epoch_ms: now,
    expires_at_epoch_ms: now + 600000,
    nonce: randomBytes(16).toString('hex'),
    enrollment_id: 'enrollment-interop',
    request_id: 'request-interop',
    approval_id: 'approval-interop',
    operation_hash: sha256Hex(utf8(canonical(operation))),
    client_profile_id: 'profile-interop',
    local_channel_actor_id: 'actor-interop',
    caller_guard: guard,
    operation,
  };
  const authorization = { ...fields, signature: sign('sha256', utf8(canonical(fields)), signer.privateKey).toString('base64') };

  const forged = { ...authorization, request_id: 'request-forged' };
  check('a changed authorization is refused', ours({ operation: 'install', authorization: forged }).error ===
    'CorvaneRequesterLifecycle#1');
  const installed = ours({ operation: 'install', authorization });
  check(`our side installed the profile (${installed.error})`, installed.profile !== undefined);
  if (installed.profile) {
    check('profile of the authorization', installed.profile.client_profile_id === 'profile-interop' &&
      installed.profile.local_channel_actor_id === 'actor-interop' && installed.profile.status === 'active' &&
      installed.profile.authorization_nonce === fields.nonce);
    check('authorization digest covers the signature',
      installed.profile.authorization_sha256 === sha256Hex(utf8(canonical(authorization))));
    check('the record holds it', installed.approved_profiles.length === 1 &&
      canonical(installed.approved_profiles[0]) === canonical(installed.profile));
  }
  check('a replay is refused', ours({ operation: 'install', authorization }).error === 'CorvaneRequesterLifecycle#1');
} catch (error) {
  crashed(error);
} finally {
  close();
}

finish();

// The local channel registration in a requester-app connect body, checked as the core checks it,
// for both the agents' and the browser companions' connects: the 14-field proof names the enrolled
// machine, its key and the profile asked for; its signed requested_* fields are the body's; its
// signature is padded standard base64 of an ML-DSA-65 signature that verifies under the machine's
// key; it was issued within the registration window and is accepted once.
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { canonical, isInteger } from './canonical_json.mjs';
import { sha256Hex, standardBase64Decode } from './wire.mjs';

// How far a registration's issue time may lie ahead of the core's clock.
const clockSkewMs = 5000;
// How old a registration may be: the longest a machine's signed challenge lives.
const registrationMaxAgeMs = 120000;

const signedKeys = [
  'type', 'version', 'seeded_machine_id', 'machine_key_fingerprint', 'local_channel_actor_profile_id',
  'requested_display_name', 'requested_app_identifier', 'requested_platform', 'requested_executable_path',
  'requested_code_signing_identity', 'issued_at_epoch_ms', 'nonce',
];
// The registration's fields that repeat the body's.
const repeatedKeys = [
  'requested_display_name', 'requested_app_identifier', 'requested_platform', 'requested_executable_path',
  'requested_code_signing_identity',
];
export const connectBodyKeys = [
  'client_profile_id', 'requested_display_name', 'requested_note', 'requested_profile', 'requested_tags',
  'requested_metadata', 'requested_app_identifier', 'requested_platform', 'requested_executable_path',
  'requested_code_signing_identity', 'client_public_key', 'key_algorithm', 'key_id', 'request_enrollment',
  'display_metadata_refresh_only',
];

export const sameKeys = (object, keys) => object !== null && typeof object === 'object' && !Array.isArray(object) &&
  canonical(Object.keys(object).sort()) === canonical([...keys].sort());

// Registrations accepted within the window, by nonce: a registration seen once is refused after,
// and one older than the window is refused anyway, so older nonces are let go. The nonces are kept
// in the state directory (`kept`, as [{ nonce, issued_at_epoch_ms }]), so that a core started again
// within the window still refuses a registration it accepted before.
export function registrationChecker(now, kept) {
  const keptName = 'registration-nonces';
  const accepted = new Map((kept.load(keptName) ?? []).map((item) => [item.nonce, Number(item.issued_at_epoch_ms)]));

  // Why the connect body's registration is refused, or null when it is accepted (and so spent).
  return function registrationRefusal(body, machine) {
    if (!machine) return 'machine_not_enrolled';
    if (!sameKeys(body, connectBodyKeys)) return 'connect_body_keys';
    const proof = body.requested_metadata?.local_channel_registration_proof;
    if (!proof || typeof proof !== 'object' || Array.isArray(proof)) return 'registration_missing';
    if (!sameKeys(proof, [...signedKeys, 'signature', 'signature_algorithm'])) return 'registration_keys';
    if (proof.type !== 'corvane.local_channel_registration.v1' || proof.version !== 1) return 'registration_type';
    if (proof.seeded_machine_id !== machine.seeded_machine_id) return 'registration_machine';
    const fingerprint = sha256Hex(machine.publicKey);
    if (proof.machine_key_fingerprint !== fingerprint || body.key_id !== fingerprint.slice(0, 16)) {
      return 'registration_fingerprint';
    }
    if (body.client_public_key !== machine.publicKey.toString('base64')) return 'registration_public_key';
    if (proof.local_channel_actor_profile_id !== body.client_profile_id) return 'registration_profile';
    if (repeatedKeys.some((key) => typeof proof[key] !== 'string' || proof[key] !== body[key])) {
      return 'registration_request';
    }
    if (proof.signature_algorithm !== 'ml_dsa_65_secure_enclave' || body.key_algorithm !== proof.signature_algorithm) {
      return 'registration_algorithm';
    }
    const signature = standardBase64Decode(proof.signature);
    if (!signature) return 'registration_signature_encoding';
    const signed = Object.fromEntries(signedKeys.map((key) => [key, proof[key]]));
    if (!ml_dsa65.verify(signature, Buffer.from(canonical(signed), 'utf8'), machine.publicKey)) {
      return 'registration_signature';
    }
    if (!isInteger(proof.issued_at_epoch_ms)) return 'registration_time';
    const nowMs = now();
    const issued = Number(proof.issued_at_epoch_ms);
    if (issued > nowMs + clockSkewMs || issued <= nowMs - registrationMaxAgeMs) return 'registration_expired';
    if (typeof proof.nonce !== 'string' || proof.nonce === '') return 'registration_nonce';
    for (const [nonce, at] of accepted) {
      if (at <= nowMs - registrationMaxAgeMs) accepted.delete(nonce);
    }
    if (accepted.has(proof.nonce)) return 'registration_replayed';
    accepted.set(proof.nonce, issued);
    kept.save(keptName, [...accepted].map(([nonce, at]) => ({ nonce, issued_at_epoch_ms: at })));
    return null;
  };
}

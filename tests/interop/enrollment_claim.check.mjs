// Independent check of the enrollment claim. This side issues the setup artifact (a signer-device
// key and a one-time invitation key of node:crypto), our side prepares the pending lifecycle record
// from it through the test-only program named by CORVANE_SETUP_INTEROP_TOOL, and this side checks
// the claim in that record: the ML-DSA-65 machine signature with @noble/post-quantum, the P-256
// invitation proof and the invitation's own signature with node:crypto, and every digest.
import { createHash, generateKeyPairSync, randomBytes, sign, verify } from 'node:crypto';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { check, crashed, finish, canonical, ourTool, x963, fromX963 } from './check_kit.mjs';

const { ours, close } = ourTool('CORVANE_SETUP_INTEROP_TOOL', 'setup-interop-');


const utf8 = (text) => Buffer.from(text, 'utf8');
const sha256Hex = (bytes) => createHash('sha256').update(bytes).digest('hex');
const without = (object, key) => Object.fromEntries(Object.entries(object).filter(([k]) => k !== key));

const p256Sign = (privateKey, bytes) => sign('sha256', bytes, privateKey).toString('base64');
const p256Verify = (point, bytes, signatureText) => verify('sha256', bytes, fromX963(point), Buffer.from(signatureText, 'base64'));

try {
  const signer = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const invitationKey = generateKeyPairSync('ec', { namedCurve: 'P-256' });
  const signerPoint = x963(signer.publicKey);
  const signerFingerprint = sha256Hex(signerPoint);
  const now = Date.now();
  const invitation = {
    type: 'corvane.requester_enrollment_invitation.v1',
    version: 1,
    bootstrap_token_id: 'bt_' + randomBytes(8).toString('hex'),
    core_base_url: 'https://core.corvane.test/api/',
    vault_id: 'vault_interop',
    tenant_id: 'tenant_interop',
    machine_display_name: 'Interop Mac',
    setup_mode: 'another_machine',
    signer_device_id: 'device_signer_interop',
    ceremony_nonce: randomBytes(16).toString('hex'),
    issued_at_epoch_ms: now,
    expires_at_epoch_ms: now + 300000,
    invitation_public_key: x963(invitationKey.publicKey).toString('base64'),
    signer_public_key: signerPoint.toString('base64'),
    signing_key_fingerprint: signerFingerprint,
    signing_key_id: signerFingerprint.slice(0, 16),
  };
  const signedInvitation = { ...invitation, signature: p256Sign(signer.privateKey, utf8(canonical(invitation))) };
  const envelope = {
    type: 'corvane.requester_enrollment_bootstrap.v1',
    version: 1,
    invitation: signedInvitation,
    invitation_private_key: Buffer.from(invitationKey.privateKey.export({ format: 'jwk' }).d, 'base64url').toString('base64'),
  };
  const artifactBytes = utf8(canonical(envelope));
  const measured = {
    runtime_digest: 'interop-runtime', runtime_manifest_sha256: 'a'.repeat(64), release_sequence: 2,
    receipt_base64: 'cmVjZWlwdA==', receipt_carrier_sha256: 'b'.repeat(64), receipt_carrier_cdhash: 'c'.repeat(40),
    receipt_resource_sha256: 'd'.repeat(64),
  };
  const answer = ours({ artifact: artifactBytes.toString('base64'), measured });
  check(`our side prepared the record (${answer.error})`, answer.record !== undefined);
  const record = answer.record;
  const claim = record.requester_claim;

  check('29 record keys', Object.keys(record).length === 29);
  check('20 claim keys', Object.keys(claim).length === 20);
  check('artifact digest', record.setup_artifact_sha256 === sha256Hex(artifactBytes));
  check('claim digest', record.requester_claim_sha256 === sha256Hex(utf8(canonical(claim))));
  check('nulls and empty tags are signed', claim.requested_note === null && claim.requested_profile === null &&
    Array.isArray(claim.requested_tags) && claim.requested_tags.length === 0);

  // The machine signature covers the claim with its proof.
  const machineKey = Buffer.from(claim.machine_identity.public_key, 'base64');
  const unsignedClaim = without(claim, 'signature');
  const machineSignature = Buffer.from(claim.signature, 'base64');
  check('machine key is the record\'s', claim.machine_identity.public_key === record.machine_identity_public_key);
  check('machine key fingerprint', claim.machine_identity.key_fingerprint === sha256Hex(machineKey) &&
    claim.machine_identity.key_id === claim.machine_identity.key_fingerprint.slice(0, 16));
  check('ML-DSA-65 machine signature', ml_dsa65.verify(machineSignature, utf8(canonical(unsignedClaim)), machineKey));
  const altered = { ...unsignedClaim, issued_at_epoch_ms: unsignedClaim.issued_at_epoch_ms + 1 };
  check('machine signature refuses a changed claim', !ml_dsa65.verify(machineSignature, utf8(canonical(altered)), machineKey));

  // The invitation proof covers the 18 claim keys, by the invitation key.
  const proof = unsignedClaim.invitation_proof;
  const bareClaim = without(unsignedClaim, 'invitation_proof');
  const bareBytes = utf8(canonical(bareClaim));
  check('18 bare claim keys', Object.keys(bareClaim).length === 18);
  check('proof of four keys', Object.keys(proof).length === 4 && proof.key_algorithm === 'p256_ecdsa_sha256');
  check('proof fingerprint is the invitation key\'s', proof.key_fingerprint === sha256Hex(x963(invitationKey.publicKey)));
  check('proof claim digest', proof.claim_sha256 === sha256Hex(bareBytes));
  check('P-256 invitation proof', p256Verify(x963(invitationKey.publicKey), bareBytes, proof.signature));
  check('proof refuses the signer key', !p256Verify(signerPoint, bareBytes, proof.signature));

  // The invitation travels as issued, and its hash covers its signature.
  check('invitation as issued', canonical(claim.invitation) === canonical(signedInvitation));
  check('invitation hash', claim.invitation_hash === sha256Hex(utf8(canonical(signedInvitation))));
  check('invitation signature still verifies', p256Verify(signerPoint, utf8(canonical(invitation)), claim.invitation.signature));
  check('claim binds the ceremony', claim.ceremony_id === invitation.ceremony_nonce &&
    record.ceremony_nonce === invitation.ceremony_nonce);
  check('runtime of the claim', claim.requester_runtime.runtime_digest === 'interop-runtime' &&
    claim.requester_runtime.release_sequence === 2 &&
    claim.requester_runtime.receipt_sha256 === sha256Hex(utf8('cmVjZWlwdA==')));
  check('record pins the runtime', record.requester_runtime_receipt_carrier_cdhash === 'c'.repeat(40) &&
    record.requester_runtime_release_sequence === 2);
  check('expiry is the invitation\'s', record.expires_at_epoch_ms === invitation.expires_at_epoch_ms &&
    claim.expires_at_epoch_ms === invitation.expires_at_epoch_ms);
} catch (error) {
  crashed(error);
} finally {
  close();
}

finish();

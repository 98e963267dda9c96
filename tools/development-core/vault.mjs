// The vault as the core and its authorizer device keep it: a vault key certified for a machine by
// the authorizer's P-256 key and wrapped to the machine's exact-use key (ML-KEM-768, HKDF-SHA256,
// ChaCha20-Poly1305), items sealed into version-2 protected packages under that key, the revisions
// that name them signed by the authorizer, and the reading of packages and revision proofs a
// machine writes back. Written from the wire rules alone; the interop checks import it too, so the
// independent side seals and opens packages in one place.
import {
  createCipheriv, createDecipheriv, createHash, createPublicKey, generateKeyPairSync, hkdfSync, randomBytes, sign,
} from 'node:crypto';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { canonical } from './canonical_json.mjs';

export const unwrapAlgorithm = 'apple_secure_enclave_mlkem_768_hkdf_chacha20poly1305';
export const wrappedItemKeyAlgorithm = 'chacha20poly1305_vault_key_wrap_v1';
export const blindPackageAlgorithm = 'chacha20poly1305_data_key_vault_key_wrap_v1';
const wrapPurpose = 'corvane-vault-key-wrap-v1';
const wrapInfo = 'corvane-apple-secure-enclave-ml-kem-768-recipient-envelope-v1';
const authorizerKeyAlgorithm = 'p256_ecdsa_sha256';
const machineKeyAlgorithm = 'ml_dsa_65_secure_enclave';
const tagBytes = 16;

const utf8 = (text) => Buffer.from(text, 'utf8');
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
export const fromBase64 = (text) => Buffer.from(text.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
export const sha256Hex = (bytes) => createHash('sha256').update(bytes).digest('hex');
export const hashOf = (value) => sha256Hex(utf8(canonical(value)));

// ChaCha20-Poly1305 under `key` with the canonical JSON of `aad`: { nonce, sealed } in base64url,
// the tag after the ciphertext.
export function seal(key, plaintext, aad) {
  const nonce = randomBytes(12);
  const cipher = createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: tagBytes });
  cipher.setAAD(utf8(canonical(aad)), { plaintextLength: plaintext.length });
  const sealed = Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
  return { nonce: b64url(nonce), sealed: b64url(sealed) };
}

export function open(key, nonce, sealedText, aad) {
  const sealed = fromBase64(sealedText);
  if (sealed.length < tagBytes) throw new Error('sealed box is too short');
  const decipher = createDecipheriv('chacha20-poly1305', key, fromBase64(nonce), { authTagLength: tagBytes });
  decipher.setAAD(utf8(canonical(aad)), { plaintextLength: sealed.length - tagBytes });
  decipher.setAuthTag(sealed.subarray(sealed.length - tagBytes));
  return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - tagBytes)), decipher.final()]);
}

// The AAD of a package's data key under the vault key.
export const itemKeyAad = (aad, epoch) => ({
  vault_id: aad.vault_id, vault_key_epoch: epoch, package_id: aad.package_id, item_id: aad.item_id,
  field_name: aad.field_name, item_revision: aad.item_revision ?? 0, custody_mode: aad.custody_mode,
});

// The vault's authorizer device: a P-256 key (a fresh one unless `privateKey` is given) that signs
// certificates and revision proofs (DER signatures over canonical JSON, standard base64).
export function makeAuthorizer(deviceID, privateKey = generateKeyPairSync('ec', { namedCurve: 'prime256v1' }).privateKey) {
  const jwk = createPublicKey(privateKey).export({ format: 'jwk' });
  const publicKey = Buffer.concat([Buffer.from([4]), fromBase64(jwk.x), fromBase64(jwk.y)]);
  const fingerprint = sha256Hex(publicKey);
  return {
    deviceID, publicKey, fingerprint, keyID: fingerprint.slice(0, 16), privateKey,
    sign: (value) => sign('sha256', utf8(canonical(value)), { key: privateKey, dsaEncoding: 'der' }).toString('base64'),
  };
}

// The key that seals a vault key for the holder of `publicKey`, from the ML-KEM-768 shared secret.
function wrapKeyFor(aad, sharedSecret, publicKey) {
  const context = {
    aad_sha256: hashOf(aad), algorithm: unwrapAlgorithm, ml_kem_768_shared_secret: b64url(sharedSecret),
    recipient_public_key_sha256: sha256Hex(publicKey), version: 1,
  };
  return Buffer.from(hkdfSync('sha256', utf8(canonical(context)), Buffer.alloc(0), utf8(wrapInfo), 32));
}

// The vault key a wrap carries, opened with the holder's ML-KEM-768 key pair (bytes).
export function unwrapVaultKey(wrap, { publicKey, secretKey }) {
  const envelope = wrap.wrapped_vault_key_envelope;
  const sharedSecret = ml_kem768.decapsulate(fromBase64(envelope.ml_kem_768_ciphertext), secretKey);
  const wrapKey = wrapKeyFor(envelope.aad, sharedSecret, publicKey);
  try {
    const plaintext = open(wrapKey, envelope.nonce, envelope.ciphertext, envelope.aad);
    return Buffer.from(JSON.parse(plaintext.toString('utf8')).vault_key, 'base64');
  } finally {
    wrapKey.fill(0);
    sharedSecret.fill(0);
  }
}

// The vault key wrapped for one holder ({ seeded_machine_id, public_key (bytes), key_id,
// key_fingerprint }) at `epoch`.
export function wrapVaultKey({ vaultID, epoch, vaultKey, holder }) {
  const aad = {
    purpose: wrapPurpose, vault_id: vaultID, vault_key_epoch: epoch, key_holder_id: holder.seeded_machine_id,
    key_id: holder.key_id, key_version: 1, key_algorithm: unwrapAlgorithm,
  };
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(holder.public_key);
  const wrapKey = wrapKeyFor(aad, sharedSecret, holder.public_key);
  const box = seal(wrapKey, utf8(canonical({ vault_key: vaultKey.toString('base64') })), aad);
  wrapKey.fill(0);
  sharedSecret.fill(0);
  return {
    purpose: wrapPurpose, vault_id: vaultID, vault_key_epoch: epoch, key_holder_id: holder.seeded_machine_id,
    key_fingerprint: holder.key_fingerprint, key_algorithm: unwrapAlgorithm, key_id: holder.key_id, key_version: 1,
    wrapped_vault_key_envelope: { aad, ml_kem_768_ciphertext: b64url(cipherText), nonce: box.nonce, ciphertext: box.sealed },
  };
}

// The certificate of `epoch` listing `wrap` for its holder, signed by the authorizer: the genesis
// certificate, or the successor of the certificate whose hash and sequence are given.
export function certifyWrap({ vaultID, epoch, authorizer, wrap, sequence = 1, previousHash = '' }) {
  const certificate = {
    type: 'corvane.vault_key_certificate.v1', version: 1, vault_id: vaultID, certificate_sequence: sequence, vault_key_epoch: epoch,
    minimum_accepted_epoch: 1, previous_certificate_hash: previousHash,
    signer: {
      signer_kind: 'authorizer_device', signer_id: authorizer.deviceID, key_id: authorizer.keyID,
      key_fingerprint: authorizer.fingerprint, key_algorithm: authorizerKeyAlgorithm,
    },
    holders: [{
      key_holder_id: wrap.key_holder_id, key_fingerprint: wrap.key_fingerprint, key_id: wrap.key_id, key_version: 1,
      key_algorithm: unwrapAlgorithm, wrapped_vault_key_sha256: hashOf(wrap),
    }],
  };
  certificate.signature = authorizer.sign(certificate);
  return certificate;
}

// A version-2 package: the value under a fresh data key, the data key under the vault key.
export function sealPackage({ vaultID, epoch, vaultKey, packageID, itemID, fieldName, itemRevision, value, aadVersion = 2 }) {
  const aad = {
    custody_mode: 'blind_value_release', field_name: fieldName, item_id: itemID, item_revision: itemRevision,
    package_id: packageID, vault_id: vaultID, version: aadVersion,
  };
  const dataKey = randomBytes(32);
  const sealedValue = seal(dataKey, utf8(value), aad);
  const sealedKey = seal(vaultKey, dataKey, itemKeyAad(aad, epoch));
  dataKey.fill(0);
  return {
    version: 2, package_id: packageID, item_id: itemID, field_name: fieldName, item_revision: itemRevision,
    custody_mode: 'blind_value_release', vault_id: vaultID, algorithm: blindPackageAlgorithm,
    nonce: sealedValue.nonce, ciphertext: sealedValue.sealed, aad,
    wrapped_item_key: {
      vault_id: vaultID, vault_key_epoch: epoch, algorithm: wrappedItemKeyAlgorithm, nonce: sealedKey.nonce,
      wrapped_data_key: sealedKey.sealed,
    },
    created_at_epoch_ms: Date.now(),
  };
}

// The value of a package sealed under `vaultKey` at `epoch`.
export function openPackage(vaultKey, epoch, pkg) {
  const dataKey = open(vaultKey, pkg.wrapped_item_key.nonce, pkg.wrapped_item_key.wrapped_data_key, itemKeyAad(pkg.aad, epoch));
  try {
    return open(dataKey, pkg.nonce, pkg.ciphertext, pkg.aad);
  } finally {
    dataKey.fill(0);
  }
}

// The description of one package inside a revision payload.
export function packageReference(pkg, epoch) {
  return {
    package_hash: hashOf(pkg), package_id: pkg.package_id ?? null, custody_mode: pkg.custody_mode ?? null,
    algorithm: pkg.algorithm ?? null,
    wrapped_item_key: { vault_key_epoch: epoch, wrap_sha256: hashOf(pkg.wrapped_item_key), algorithm: pkg.wrapped_item_key.algorithm },
  };
}

// The revision that names `pkg` for `fieldName`, signed by the authorizer device. `changeProof`
// may alter the proof after signing.
export function authorizerRevision({ vaultID, epoch, authorizer, itemID, revision, fieldName, pkg, safeMetadata = {},
  sourceID = 'development_core', changeProof = () => {} }) {
  const payload = {
    type: 'corvane.protected_item_revision_payload.v1', version: 1, vault_id: vaultID, item_id: itemID, revision,
    operation: 'update',
    writer: {
      writer_kind: 'authorizer_device', writer_id: authorizer.deviceID, key_id: authorizer.keyID,
      key_fingerprint: authorizer.fingerprint, key_algorithm: authorizerKeyAlgorithm,
    },
    protected_field_names: [fieldName],
    protected_packages: { [fieldName]: packageReference(pkg, epoch) },
    safe_metadata: safeMetadata,
    issued_at_epoch_ms: Date.now(), nonce: randomBytes(16).toString('hex'), source_id: sourceID, vault_key_epoch: epoch,
  };
  const proof = {
    type: 'corvane.protected_item_revision_proof.v1', version: 1, trust_source: 'authorizer_device', item_id: itemID,
    item_revision: revision, operation: 'update', previous_revision_proof_hash: null, writer_kind: 'authorizer_device',
    writer_id: authorizer.deviceID, writer_key_id: authorizer.keyID, writer_key_fingerprint: authorizer.fingerprint,
    writer_key_algorithm: authorizerKeyAlgorithm, payload_hash: hashOf(payload), issued_at_epoch_ms: payload.issued_at_epoch_ms,
    nonce: payload.nonce, source_id: sourceID,
  };
  proof.signature = authorizer.sign(proof);
  changeProof(proof);
  return { payload, proof };
}

// Checks a "requester_machine" revision proof: its seventeen keys, the writer naming
// `machinePublicKey`, and the ML-DSA-65 signature over the other sixteen. Gives a reason or null.
export function machineRevisionProofRefusal(proof, machinePublicKey) {
  if (!proof || typeof proof !== 'object' || Array.isArray(proof)) return 'revision_proof_not_object';
  if (Object.keys(proof).length !== 17 || typeof proof.signature !== 'string') return 'revision_proof_fields';
  const fingerprint = sha256Hex(machinePublicKey);
  if (proof.type !== 'corvane.protected_item_revision_proof.v1' || proof.version !== 1 ||
      proof.trust_source !== 'local_requester' || proof.writer_kind !== 'requester_machine' ||
      proof.writer_key_algorithm !== machineKeyAlgorithm) return 'revision_proof_kind';
  if (proof.writer_key_fingerprint !== fingerprint || proof.writer_key_id !== fingerprint.slice(0, 16)) {
    return 'revision_proof_writer_key';
  }
  const unsigned = { ...proof };
  delete unsigned.signature;
  const signature = Buffer.from(proof.signature, 'base64');
  if (signature.toString('base64') !== proof.signature) return 'revision_proof_signature_encoding';
  if (!ml_dsa65.verify(signature, utf8(canonical(unsigned)), machinePublicKey)) return 'revision_proof_signature';
  return null;
}

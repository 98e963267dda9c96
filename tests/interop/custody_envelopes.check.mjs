// Independent check of the custody envelopes. With node:crypto (X25519, HKDF-SHA256,
// ChaCha20-Poly1305) and @noble/post-quantum (ML-KEM-768) it opens a hybrid envelope that our
// sealer made for keys made here, and it makes vault-key wraps to a key of our software enclave that
// our opening must accept or refuse. So the derivation contexts and the AAD bytes are fixed outside
// our own code. Our side answers through the test-only program named by CORVANE_CUSTODY_INTEROP_TOOL.
import {
  createCipheriv, createDecipheriv, createHash, createPublicKey, diffieHellman, generateKeyPairSync, hkdfSync,
  randomBytes,
} from 'node:crypto';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { check, crashed, finish, canonical, ourTool } from './check_kit.mjs';

// A private home, so the enclave device key of this check is its own.
const { ours, close } = ourTool('CORVANE_CUSTODY_INTEROP_TOOL', 'custody-interop-');


const utf8 = (text) => Buffer.from(text, 'utf8');
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const fromBase64 = (text) => Buffer.from(text.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
const sha256Hex = (bytes) => createHash('sha256').update(bytes).digest('hex');
const hkdf = (ikm, info) => Buffer.from(hkdfSync('sha256', ikm, Buffer.alloc(0), utf8(info), 32));

try {
  // 1. Our hybrid envelope opens here.
  const x25519 = generateKeyPairSync('x25519');
  const kem = ml_kem768.keygen();
  const x25519Public = fromBase64(x25519.publicKey.export({ format: 'jwk' }).x);
  // Spaced on purpose: the sender binds the digest of these exact bytes, not a re-serialisation.
  const documentText = JSON.stringify({
    version: 1,
    algorithm: 'x25519_ml_kem_768_hkdf_chacha20poly1305',
    x25519_public_key: b64url(x25519Public),
    ml_kem_768_public_key: Buffer.from(kem.publicKey).toString('base64'),
  }, null, 1);
  const aad = { vault_id: 'vault/interop', purpose: 'writeback', n: 7 };
  const payload = { secret: 'p@ss/word', nested: { b: 2, a: 1 } };
  const { envelope } = ours({ operation: 'seal', payload, publicKeyText: b64url(utf8(documentText)), keyID: 'key_1', aad });
  check('envelope has eight keys', Object.keys(envelope).length === 8);
  const ephemeral = createPublicKey({ key: { kty: 'OKP', crv: 'X25519', x: envelope.ephemeral_public_key }, format: 'jwk' });
  const x25519Secret = diffieHellman({ privateKey: x25519.privateKey, publicKey: ephemeral });
  const kemSecret = ml_kem768.decapsulate(fromBase64(envelope.ml_kem_768_ciphertext), kem.secretKey);
  const context = {
    version: 1,
    algorithm: 'x25519_ml_kem_768_hkdf_chacha20poly1305',
    x25519_shared_secret: b64url(x25519Secret),
    ml_kem_768_shared_secret: b64url(kemSecret),
    recipient_public_key_sha256: sha256Hex(utf8(documentText)),
    aad_sha256: sha256Hex(utf8(canonical(envelope.aad))),
  };
  const key = hkdf(utf8(canonical(context)), 'corvane-x25519-ml-kem-768-recipient-envelope-v1');
  const sealed = fromBase64(envelope.ciphertext);
  const decipher = createDecipheriv('chacha20-poly1305', key, fromBase64(envelope.nonce), { authTagLength: 16 });
  decipher.setAAD(utf8(canonical(aad)), { plaintextLength: sealed.length - 16 });
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  const plaintext = Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
  check('hybrid envelope opens to the canonical payload', plaintext.toString('utf8') === canonical(payload));

  // 2. Wraps made here open in our enclave, with the AAD compared in canonical form.
  const { state } = ours({ operation: 'machine' });
  const machinePublicKey = fromBase64(state.public_key);
  const vaultKey = randomBytes(32);
  const makeWrap = (wrapAad, vaultKeyBytes = vaultKey) => {
    const { cipherText, sharedSecret } = ml_kem768.encapsulate(machinePublicKey);
    const wrapContext = {
      aad_sha256: sha256Hex(utf8(canonical(wrapAad))),
      algorithm: 'apple_secure_enclave_mlkem_768_hkdf_chacha20poly1305',
      ml_kem_768_shared_secret: b64url(sharedSecret),
      recipient_public_key_sha256: sha256Hex(machinePublicKey),
      version: 1,
    };
    const wrapKey = hkdf(utf8(canonical(wrapContext)), 'corvane-apple-secure-enclave-ml-kem-768-recipient-envelope-v1');
    const nonce = randomBytes(12);
    const cipher = createCipheriv('chacha20-poly1305', wrapKey, nonce, { authTagLength: 16 });
    const box = utf8(canonical({ vault_key: vaultKeyBytes.toString('base64') }));
    cipher.setAAD(utf8(canonical(wrapAad)), { plaintextLength: box.length });
    const ciphertext = Buffer.concat([cipher.update(box), cipher.final(), cipher.getAuthTag()]);
    return {
      purpose: 'corvane-vault-key-wrap-v1',
      vault_id: 'vault_interop',
      vault_key_epoch: 3,
      key_holder_id: state.seeded_machine_id,
      key_fingerprint: state.key_fingerprint,
      key_algorithm: 'apple_secure_enclave_mlkem_768_hkdf_chacha20poly1305',
      key_id: state.key_id,
      key_version: 1,
      wrapped_vault_key_envelope: {
        aad: wrapAad,
        ml_kem_768_ciphertext: b64url(cipherText),
        nonce: b64url(nonce),
        ciphertext: b64url(ciphertext),
      },
    };
  };
  // The expected AAD, written with its keys in an order of its own.
  const wrapAad = {
    key_version: 1,
    vault_key_epoch: 3,
    key_algorithm: 'apple_secure_enclave_mlkem_768_hkdf_chacha20poly1305',
    vault_id: 'vault_interop',
    key_id: state.key_id,
    purpose: 'corvane-vault-key-wrap-v1',
    key_holder_id: state.seeded_machine_id,
  };
  const open = (wrap) => ours({ operation: 'openWrap', wrap, state, vaultID: 'vault_interop', epoch: 3 });
  check('a wrap made here opens to its vault key', open(makeWrap(wrapAad)).vaultKey === vaultKey.toString('hex'));
  check('an eighth AAD key is refused', open(makeWrap({ ...wrapAad, note: 'x' })).error === 'CorvaneExactUse#42');
  check('key_version as text is refused', open(makeWrap({ ...wrapAad, key_version: '1' })).error === 'CorvaneExactUse#42');
  check('a 33-byte vault key is refused', open(makeWrap(wrapAad, randomBytes(33))).error === 'CorvaneExactUse#42');
} catch (error) {
  crashed(error);
} finally {
  close();
}

finish();

// Independent check of protected packages and their revisions. With node:crypto (P-256 ECDSA,
// HKDF-SHA256, ChaCha20-Poly1305) and @noble/post-quantum (ML-KEM-768) this side plays the core and
// the vault's authorizer device: it certifies and wraps a vault key for a machine of our software
// enclave, seals a version-2 package under it and signs the item revision that names the package.
// Our verifier must accept exactly that, and refuse a revision or package changed after signing;
// a package our test kit seals must open here, and so must a written-back value the actuator
// protects, under a revision whose "requester_machine" proof its machine identity key signed. So the package AAD, the item-key AAD and the
// revision proof bytes are fixed outside our own code. Our side answers through the test-only
// program named by CORVANE_PACKAGE_INTEROP_TOOL.
import { createCipheriv, createDecipheriv, createHash, generateKeyPairSync, hkdfSync, randomBytes, sign } from 'node:crypto';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { check, crashed, finish, canonical, ourTool } from './check_kit.mjs';

const { ours, close } = ourTool('CORVANE_PACKAGE_INTEROP_TOOL', 'package-interop-');

const utf8 = (text) => Buffer.from(text, 'utf8');
const b64url = (bytes) => Buffer.from(bytes).toString('base64url');
const fromBase64 = (text) => Buffer.from(text.replace(/-/g, '+').replace(/_/g, '/'), 'base64');
const sha256Hex = (bytes) => createHash('sha256').update(bytes).digest('hex');
const hashOf = (value) => sha256Hex(utf8(canonical(value)));
const UNWRAP = 'apple_secure_enclave_mlkem_768_hkdf_chacha20poly1305';

function seal(key, plaintext, aad) {
  const nonce = randomBytes(12);
  const cipher = createCipheriv('chacha20-poly1305', key, nonce, { authTagLength: 16 });
  cipher.setAAD(utf8(canonical(aad)), { plaintextLength: plaintext.length });
  const sealed = Buffer.concat([cipher.update(plaintext), cipher.final(), cipher.getAuthTag()]);
  return { nonce: b64url(nonce), sealed: b64url(sealed) };
}

function open(key, nonce, sealedText, aad) {
  const sealed = fromBase64(sealedText);
  const decipher = createDecipheriv('chacha20-poly1305', key, fromBase64(nonce), { authTagLength: 16 });
  decipher.setAAD(utf8(canonical(aad)), { plaintextLength: sealed.length - 16 });
  decipher.setAuthTag(sealed.subarray(sealed.length - 16));
  return Buffer.concat([decipher.update(sealed.subarray(0, sealed.length - 16)), decipher.final()]);
}

const itemKeyAad = (aad, epoch) => ({
  vault_id: aad.vault_id, vault_key_epoch: epoch, package_id: aad.package_id, item_id: aad.item_id,
  field_name: aad.field_name, item_revision: aad.item_revision ?? 0, custody_mode: aad.custody_mode,
});

try {
  const vaultID = 'vault_interop';
  const epoch = 3;
  const device = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const jwk = device.publicKey.export({ format: 'jwk' });
  const devicePublic = Buffer.concat([Buffer.from([4]), fromBase64(jwk.x), fromBase64(jwk.y)]);
  const deviceFingerprint = sha256Hex(devicePublic);
  const deviceSign = (value) => sign('sha256', utf8(canonical(value)), { key: device.privateKey, dsaEncoding: 'der' }).toString('base64');
  const signer = { signer_device_id: 'device_interop', signer_public_key: devicePublic.toString('base64'), vault_id: vaultID };
  const { state } = ours({ operation: 'machine', signer });

  // The vault key, wrapped for the machine's unwrap key and certified for it.
  const vaultKey = randomBytes(32);
  const machinePublicKey = fromBase64(state.public_key);
  const wrapAad = {
    purpose: 'corvane-vault-key-wrap-v1', vault_id: vaultID, vault_key_epoch: epoch, key_holder_id: state.seeded_machine_id,
    key_id: state.key_id, key_version: 1, key_algorithm: UNWRAP,
  };
  const { cipherText, sharedSecret } = ml_kem768.encapsulate(machinePublicKey);
  const wrapContext = {
    aad_sha256: hashOf(wrapAad), algorithm: UNWRAP, ml_kem_768_shared_secret: b64url(sharedSecret),
    recipient_public_key_sha256: sha256Hex(machinePublicKey), version: 1,
  };
  const wrapKey = Buffer.from(hkdfSync('sha256', utf8(canonical(wrapContext)), Buffer.alloc(0),
    utf8('corvane-apple-secure-enclave-ml-kem-768-recipient-envelope-v1'), 32));
  const vaultKeyBox = seal(wrapKey, utf8(canonical({ vault_key: vaultKey.toString('base64') })), wrapAad);
  const wrappedVaultKey = {
    purpose: 'corvane-vault-key-wrap-v1', vault_id: vaultID, vault_key_epoch: epoch, key_holder_id: state.seeded_machine_id,
    key_fingerprint: state.key_fingerprint, key_algorithm: UNWRAP, key_id: state.key_id, key_version: 1,
    wrapped_vault_key_envelope: { aad: wrapAad, ml_kem_768_ciphertext: b64url(cipherText), nonce: vaultKeyBox.nonce, ciphertext: vaultKeyBox.sealed },
  };
  const certificate = {
    type: 'corvane.vault_key_certificate.v1', version: 1, vault_id: vaultID, certificate_sequence: 1, vault_key_epoch: epoch,
    minimum_accepted_epoch: 1, previous_certificate_hash: '',
    signer: { signer_kind: 'authorizer_device', signer_id: 'device_interop', key_id: deviceFingerprint.slice(0, 16), key_fingerprint: deviceFingerprint, key_algorithm: 'p256_ecdsa_sha256' },
    holders: [{
      key_holder_id: state.seeded_machine_id, key_fingerprint: state.key_fingerprint, key_id: state.key_id, key_version: 1,
      key_algorithm: UNWRAP, wrapped_vault_key_sha256: hashOf(wrappedVaultKey),
    }],
  };
  certificate.signature = deviceSign(certificate);

  // A version-2 package: the value under a fresh data key, the data key under the vault key.
  const makePackage = (aadVersion = 2) => {
    const aad = { custody_mode: 'blind_value_release', field_name: 'password', item_id: 'item_interop', item_revision: 5,
      package_id: 'pkg_interop', vault_id: vaultID, version: aadVersion };
    const dataKey = randomBytes(32);
    const value = seal(dataKey, utf8('s3cret/välue'), aad);
    const key = seal(vaultKey, dataKey, itemKeyAad(aad, epoch));
    return {
      version: 2, package_id: 'pkg_interop', item_id: 'item_interop', field_name: 'password', item_revision: 5,
      custody_mode: 'blind_value_release', vault_id: vaultID, algorithm: 'chacha20poly1305_data_key_vault_key_wrap_v1',
      nonce: value.nonce, ciphertext: value.sealed, aad,
      wrapped_item_key: { vault_id: vaultID, vault_key_epoch: epoch, algorithm: 'chacha20poly1305_vault_key_wrap_v1', nonce: key.nonce, wrapped_data_key: key.sealed },
      created_at_epoch_ms: Date.now(),
    };
  };

  // The revision that names the package, signed by the authorizer device.
  const revisionFor = (pkg, changeProof = () => {}) => {
    const payload = {
      type: 'corvane.protected_item_revision_payload.v1', version: 1, vault_id: vaultID, item_id: 'item_interop', revision: 5,
      operation: 'update',
      writer: { writer_kind: 'authorizer_device', writer_id: 'device_interop', key_id: deviceFingerprint.slice(0, 16), key_fingerprint: deviceFingerprint, key_algorithm: 'p256_ecdsa_sha256' },
      protected_packages: { password: { package_hash: hashOf(pkg), package_id: 'pkg_interop', wrapped_item_key: { vault_key_epoch: epoch, algorithm: 'chacha20poly1305_vault_key_wrap_v1', wrap_sha256: hashOf(pkg.wrapped_item_key) } } },
      issued_at_epoch_ms: Date.now(), nonce: randomBytes(16).toString('hex'), source_id: 'source_interop', vault_key_epoch: epoch,
    };
    const proof = {
      type: 'corvane.protected_item_revision_proof.v1', version: 1, trust_source: 'authorizer_device', item_id: 'item_interop',
      item_revision: 5, operation: 'update', previous_revision_proof_hash: null, writer_kind: 'authorizer_device',
      writer_id: 'device_interop', writer_key_id: deviceFingerprint.slice(0, 16), writer_key_fingerprint: deviceFingerprint,
      writer_key_algorithm: 'p256_ecdsa_sha256', payload_hash: hashOf(payload), issued_at_epoch_ms: payload.issued_at_epoch_ms,
      nonce: payload.nonce, source_id: 'source_interop',
    };
    proof.signature = deviceSign(proof);
    changeProof(proof);
    return { payload, proof };
  };

  const openRequest = (pkg, revision) => ({
    package: pkg, package_sha256: hashOf(pkg), revision_payload: revision.payload, revision_proof: revision.proof,
    revision_proof_hash: hashOf(revision.proof), binding_name: 'current_password', exact_use_proof: {},
    exact_use_proof_sha256: '', vault_key_certificate: certificate, vault_key_certificate_chain: [],
    wrapped_vault_key: wrappedVaultKey,
  });
  const verify = (request) => ours({ operation: 'verify', request });

  const pkg = makePackage();
  check('a package sealed and revised here verifies', verify(openRequest(pkg, revisionFor(pkg))).vaultKeyEpoch === epoch);
  check('a package sealed here opens on our side to its value',
    ours({ operation: 'open', request: openRequest(pkg, revisionFor(pkg)) }).value === 's3cret/välue');
  check('a revision proof changed after signing is refused',
    verify(openRequest(pkg, revisionFor(pkg, (proof) => { proof.operation = 'delete'; }))).error === 'CorvaneExactUse#39');
  const other = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  check('a revision signed by another device key is refused',
    verify(openRequest(pkg, revisionFor(pkg, (proof) => {
      const body = { ...proof };
      delete body.signature;
      proof.signature = sign('sha256', utf8(canonical(body)), { key: other.privateKey, dsaEncoding: 'der' }).toString('base64');
    }))).error === 'CorvaneExactUse#39');
  const version1 = makePackage(1);
  check('a package AAD of version 1 is refused', verify(openRequest(version1, revisionFor(version1))).error === 'CorvaneExactUse#13');

  // A package the test kit seals opens here, value and data key under the AADs written above.
  const spec = { package_id: 'pkg_kit', item_id: 'item_kit', field_name: 'otp secret', item_revision: 9, value: 'kit välue / 1' };
  const { package: kitPackage } = ours({ operation: 'seal', vaultKey: vaultKey.toString('hex'), vaultID, epoch, spec });
  check('the kit package carries the thirteen keys', Object.keys(kitPackage).length === 13);
  const dataKey = open(vaultKey, kitPackage.wrapped_item_key.nonce, kitPackage.wrapped_item_key.wrapped_data_key,
    itemKeyAad(kitPackage.aad, epoch));
  const value = open(dataKey, kitPackage.nonce, kitPackage.ciphertext, kitPackage.aad);
  check('a kit package opens here to its value', value.toString('utf8') === spec.value);
  check('the kit package AAD has the seven keys', canonical(kitPackage.aad) === canonical({
    custody_mode: 'blind_value_release', field_name: 'otp secret', item_id: 'item_kit', item_revision: 9,
    package_id: 'pkg_kit', vault_id: vaultID, version: 2,
  }));

  // A value written back from the machine: sealed by the actuator under the vault key, named by a
  // revision the machine identity key signed.
  const plaintext = 'generated välue / 7';
  const plan = {
    item_id: 'item_writeback', item_revision: 6, field_name: 'password', vault_id: vaultID,
    vault_key_certificate: certificate, vault_key_certificate_chain: [], wrapped_vault_key: wrappedVaultKey, vault_key_epoch: epoch,
  };
  const written = ours({ operation: 'writeback', plaintext, plan });
  check('the actuator protects the writeback', written.error === undefined);
  const sealed = written.package;
  check('the writeback package carries the thirteen keys', Object.keys(sealed).length === 13);
  check('the writeback package id is "macpkg_" and 32 hexadecimal digits', /^macpkg_[0-9a-f]{32}$/.test(sealed.package_id));
  check('the writeback package AAD names the blind custody mode', canonical(sealed.aad) === canonical({
    custody_mode: 'blind_value_release', field_name: 'password', item_id: 'item_writeback', item_revision: 6,
    package_id: sealed.package_id, vault_id: vaultID, version: 2,
  }));
  const writtenKey = open(vaultKey, sealed.wrapped_item_key.nonce, sealed.wrapped_item_key.wrapped_data_key,
    itemKeyAad(sealed.aad, epoch));
  check('the writeback package opens here to its value',
    open(writtenKey, sealed.nonce, sealed.ciphertext, sealed.aad).toString('utf8') === plaintext);
  check('the package reader opens it again under its revision', written.opened === plaintext);

  const { revision_payload: revisionPayload, revision_proof: revisionProof } = written;
  const machineKey = Buffer.from(state.machine_identity_public_key, 'base64');
  const unsignedProof = { ...revisionProof };
  delete unsignedProof.signature;
  const proofSignature = Buffer.from(revisionProof.signature, 'base64');
  check('the requester_machine revision proof verifies under the machine identity key',
    ml_dsa65.verify(proofSignature, utf8(canonical(unsignedProof)), machineKey));
  check('the revision proof changed after signing does not verify',
    !ml_dsa65.verify(proofSignature, utf8(canonical({ ...unsignedProof, item_revision: 7 })), machineKey));
  check('the revision proof names the machine key', revisionProof.writer_kind === 'requester_machine' &&
    revisionProof.trust_source === 'local_requester' && revisionProof.writer_key_fingerprint === sha256Hex(machineKey) &&
    revisionProof.writer_key_id === sha256Hex(machineKey).slice(0, 16) && Object.keys(revisionProof).length === 17);
  check('the revision proof commits to its payload and the payload to the package',
    revisionProof.payload_hash === hashOf(revisionPayload) &&
    revisionPayload.protected_packages.password.package_hash === hashOf(sealed) &&
    revisionPayload.protected_packages.password.wrapped_item_key.wrap_sha256 === hashOf(sealed.wrapped_item_key));
} catch (error) {
  crashed(error);
} finally {
  close();
}

finish();

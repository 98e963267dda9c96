// Independent check of protected packages and their revisions. With node:crypto (P-256 ECDSA,
// HKDF-SHA256, ChaCha20-Poly1305) and @noble/post-quantum (ML-KEM-768) this side plays the core and
// the vault's authorizer device: it certifies and wraps a vault key for a machine of our software
// enclave, seals a version-2 package under it and signs the item revision that names the package.
// Our verifier must accept exactly that, and refuse a revision or package changed after signing;
// a package our test kit seals must open here, and so must a written-back value the actuator
// protects, under a revision whose "requester_machine" proof its machine identity key signed. So the package AAD, the item-key AAD and the
// revision proof bytes are fixed outside our own code. Our side answers through the test-only
// program named by CORVANE_PACKAGE_INTEROP_TOOL.
import { generateKeyPairSync, randomBytes, sign } from 'node:crypto';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { check, crashed, finish, canonical, ourTool } from './check_kit.mjs';
import {
  authorizerRevision, certifyWrap, fromBase64, hashOf, itemKeyAad, makeAuthorizer, open, sealPackage, sha256Hex, wrapVaultKey,
} from '../../tools/development-core/vault.mjs';

const { ours, close } = ourTool('CORVANE_PACKAGE_INTEROP_TOOL', 'package-interop-');

const utf8 = (text) => Buffer.from(text, 'utf8');

try {
  const vaultID = 'vault_interop';
  const epoch = 3;
  const authorizer = makeAuthorizer('device_interop');
  const signer = { signer_device_id: authorizer.deviceID, signer_public_key: authorizer.publicKey.toString('base64'), vault_id: vaultID };
  const { state } = ours({ operation: 'machine', signer });

  // The vault key, wrapped for the machine's unwrap key and certified for it.
  const vaultKey = randomBytes(32);
  const wrappedVaultKey = wrapVaultKey({
    vaultID, epoch, vaultKey,
    holder: { seeded_machine_id: state.seeded_machine_id, public_key: fromBase64(state.public_key), key_id: state.key_id, key_fingerprint: state.key_fingerprint },
  });
  const certificate = certifyWrap({ vaultID, epoch, authorizer, wrap: wrappedVaultKey });

  // A version-2 package and the revision that names it, signed by the authorizer device.
  const makePackage = (aadVersion = 2) => sealPackage({
    vaultID, epoch, vaultKey, packageID: 'pkg_interop', itemID: 'item_interop', fieldName: 'password', itemRevision: 5,
    value: 's3cret/välue', aadVersion,
  });
  const revisionFor = (pkg, changeProof) => authorizerRevision({
    vaultID, epoch, authorizer, itemID: 'item_interop', revision: 5, fieldName: 'password', pkg, sourceID: 'source_interop', changeProof,
  });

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

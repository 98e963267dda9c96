// Independent check of our ML-KEM-768 and ML-DSA-65 against @noble/post-quantum (pinned by the lock
// file), in both directions. Our side answers through the test-only program named by
// CORVANE_PQ_INTEROP_TOOL: from the same seeds both sides must give byte-identical keys,
// ciphertexts, shared secrets and deterministic signatures; noble's encapsulations to our keys must
// open to noble's secrets (also under implicit rejection); our hedged signatures must verify in
// noble and noble's in ours, and a changed byte must fail in both.
import { createHash } from 'node:crypto';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { check, finish, ourTool } from './check_kit.mjs';

const { ours } = ourTool('CORVANE_PQ_INTEROP_TOOL');

const hex = (bytes) => Buffer.from(bytes).toString('hex');
const bytes = (text) => new Uint8Array(Buffer.from(text, 'hex'));
const utf8 = (text) => new Uint8Array(Buffer.from(text, 'utf8'));
// Fixed, labelled seeds: SHAKE256 of the label.
const seed = (label, length) => new Uint8Array(createHash('shake256', { outputLength: length }).update(label).digest());


function changedAt(data, position) {
  const copy = new Uint8Array(data);
  copy[position] ^= 0x01;
  return copy;
}

const cases = [
  { name: 'empty message', message: new Uint8Array(0), context: new Uint8Array(0) },
  { name: 'short message with context', message: utf8('lifecycle envelope'), context: utf8('corvane') },
  { name: 'long message, longest context', message: seed('message', 1000), context: seed('context', 255) },
].map((c, index) => ({
  ...c,
  kemSeed: seed(`kem seed ${index}`, 64),
  kemMessage: seed(`kem message ${index}`, 32),
  dsaSeed: seed(`dsa seed ${index}`, 32),
}));

// Our side runs once on its portable lattice kernels and once on its AVX2 ones (the test build
// honours CORVANE_LATTICE_PATH; without AVX2 the second run repeats the portable code).
function crossCheck(path) {
  process.env.CORVANE_LATTICE_PATH = path;
  const verifyRequests = [];
  const generated = ours({
    operation: 'generate',
    cases: cases.map((c) => ({
      kemSeed: hex(c.kemSeed),
      kemMessage: hex(c.kemMessage),
      dsaSeed: hex(c.dsaSeed),
      message: hex(c.message),
      context: hex(c.context),
    })),
  });

  for (const [index, c] of cases.entries()) {
    const got = generated[index];
    const label = `${path} path, case "${c.name}"`;

    // ML-KEM-768: same keys, same deterministic encapsulation, each side opens the other's.
    const kem = ml_kem768.keygen(c.kemSeed);
    check(`${label}: ML-KEM public key`, got.kemPublicKey === hex(kem.publicKey));
    check(`${label}: ML-KEM secret key`, got.kemSecretKey === hex(kem.secretKey));
    const sealed = ml_kem768.encapsulate(kem.publicKey, c.kemMessage);
    check(`${label}: ML-KEM ciphertext`, got.ciphertext === hex(sealed.cipherText));
    check(`${label}: ML-KEM shared secret`, got.sharedSecret === hex(sealed.sharedSecret));
    check(`${label}: our decapsulation`, got.decapsulated === hex(sealed.sharedSecret));
    check(`${label}: noble opens our ciphertext`,
      hex(ml_kem768.decapsulate(bytes(got.ciphertext), kem.secretKey)) === got.sharedSecret);

    const ciphertexts = [];
    const expected = [];
    for (let i = 0; i < 4; i += 1) {
      const random = ml_kem768.encapsulate(bytes(got.kemPublicKey));
      ciphertexts.push(random.cipherText);
      expected.push(hex(random.sharedSecret));
    }
    const rejected = changedAt(ciphertexts[0], 17);
    ciphertexts.push(rejected);
    expected.push(hex(ml_kem768.decapsulate(rejected, kem.secretKey)));
    const opened = ours({ operation: 'decapsulate', kemSeed: hex(c.kemSeed), ciphertexts: ciphertexts.map(hex) });
    opened.forEach((secret, i) => {
      check(`${label}: noble encapsulation ${i} opens with our key`, secret === expected[i]);
    });
    check(`${label}: a changed ciphertext takes the implicit rejection`, opened[4] !== expected[0]);

    // ML-DSA-65: same keys, same deterministic signature; hedged signatures cross over.
    const dsa = ml_dsa65.keygen(c.dsaSeed);
    check(`${label}: ML-DSA public key`, got.dsaPublicKey === hex(dsa.publicKey));
    check(`${label}: ML-DSA secret key`, got.dsaSecretKey === hex(dsa.secretKey));
    const deterministic = ml_dsa65.sign(c.message, dsa.secretKey, { context: c.context, extraEntropy: false });
    check(`${label}: deterministic signature`, got.deterministicSignature === hex(deterministic));
    const hedged = bytes(got.hedgedSignature);
    check(`${label}: our hedged signature is not the deterministic one`, got.hedgedSignature !== hex(deterministic));
    check(`${label}: noble verifies our hedged signature`,
      ml_dsa65.verify(hedged, c.message, dsa.publicKey, { context: c.context }));
    for (const position of [0, 47, 48, 2000, 3250, 3308]) {
      check(`${label}: noble refuses our signature changed at byte ${position}`,
        !ml_dsa65.verify(changedAt(hedged, position), c.message, dsa.publicKey, { context: c.context }));
    }
    check(`${label}: noble refuses our signature under another context`,
      !ml_dsa65.verify(hedged, c.message, dsa.publicKey, { context: utf8('other') }));

    const nobleHedged = ml_dsa65.sign(c.message, dsa.secretKey, { context: c.context });
    const item = (signature) => ({
      publicKey: hex(dsa.publicKey), message: hex(c.message), context: hex(c.context), signature: hex(signature),
    });
    verifyRequests.push({ label, expect: true, item: item(nobleHedged) });
    verifyRequests.push({ label: `${label} changed at 1000`, expect: false, item: item(changedAt(nobleHedged, 1000)) });
    verifyRequests.push({ label: `${label} changed in the hints`, expect: false, item: item(changedAt(nobleHedged, 3300)) });
  }

  const verdicts = ours({ operation: 'verify', items: verifyRequests.map((r) => r.item) });
  verifyRequests.forEach((request, i) => {
    check(`${request.label}: our verification of noble's hedged signature is ${request.expect}`,
      verdicts[i] === request.expect);
  });
}

for (const path of ['portable', 'vector']) crossCheck(path);

finish();

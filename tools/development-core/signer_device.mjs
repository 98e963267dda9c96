// The vault's one signer device, the authorizer of everything the development core issues as the
// vault's owner: setup invitations and enrollment authorizations, vault-key certificates, revision
// proofs and requester profile authorizations. The requester pins its key at enrollment, so one
// key signs all of them, and it is kept across restarts.
import { createPrivateKey, generateKeyPairSync } from 'node:crypto';
import { makeAuthorizer } from './vault.mjs';

const signerDeviceID = 'development-signer-device';

export function signerDevice(kept) {
  const stored = kept.load('signer-device');
  let privateKey;
  if (stored) {
    privateKey = createPrivateKey(stored.private_key_pem);
  } else {
    privateKey = generateKeyPairSync('ec', { namedCurve: 'prime256v1' }).privateKey;
    kept.save('signer-device', { private_key_pem: privateKey.export({ format: 'pem', type: 'pkcs8' }) });
  }
  const device = makeAuthorizer(signerDeviceID, privateKey);
  device.description = {
    signer_device_id: device.deviceID, signer_public_key: device.publicKey.toString('base64'),
    signer_key_id: device.keyID, signer_key_fingerprint: device.fingerprint,
  };
  return device;
}

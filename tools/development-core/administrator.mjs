// The vault's administrator and signer device at the setup of a requester machine, so that a
// machine can be enrolled against this core with nobody at a signer device: the setup invitation
// the signer device signs, wrapped in the bootstrap the lifecycle client is handed, and a ceremony
// that approves the first claim made under it. The approval is what the signer device would sign
// for that claim: the enrollment authorization bound to the claim's keys, runtime and times, with
// the first vault-key certificate and a wrap of the vault key to the claim's exact-use key. The
// approved machine becomes the machine this core has enrolled, and the browser companions it
// connects are authorized for it.
//
// Control:
//   POST /_dev/administrator/setup { core_base_url?, tenant_id?, machine_display_name?, setup_mode?, held?, outcome? }
//     gives { request }: the lifecycle client's request (authorization_artifact, base_url,
//     setup_code, hosted_tenant_id). The setup mode defaults to "this_machine" (the lifecycle
//     client runs under the administration program). A held setup's ceremony answers "pending"
//     until POST /_dev/enrollment/release; one with an `outcome` other than "completed" ends so.
import { generateKeyPairSync, randomBytes } from 'node:crypto';
import { canonical, sha256Hex } from './wire.mjs';

// The invitation stays open this long: time for a lifecycle client started at once, well inside the
// ten minutes a requester accepts.
const invitationLifetimeMs = 300000;
const vaultName = 'Development vault';
// The tenant a setup names unless asked for another: an invitation always names one.
const defaultTenantID = 'tenant_development';

const hex = (bytes) => randomBytes(bytes).toString('hex');
const withoutSlashesAround = (text) => text.replace(/^\/+|\/+$/g, '');

// A one-time code as a person would type it from the administration screen.
function setupCode() {
  const text = randomBytes(5).toString('hex').toUpperCase();
  return `${text.slice(0, 5)}-${text.slice(5)}`;
}

function invitationKeyPair() {
  const { publicKey, privateKey } = generateKeyPairSync('ec', { namedCurve: 'prime256v1' });
  const jwk = privateKey.export({ format: 'jwk' });
  const point = Buffer.concat([Buffer.from([4]), Buffer.from(jwk.x, 'base64url'), Buffer.from(jwk.y, 'base64url')]);
  void publicKey;
  return { publicKey: point.toString('base64'), rawScalar: Buffer.from(jwk.d, 'base64url').toString('base64') };
}

export function administratorRoutes({ now, serverURL, registerMachine, bindBrowserCompanions }, signer, vault, enrollment) {
  // The enrollment authorization for one verified claim, and the machine it enrolls.
  function approve(claim, tenantID) {
    const invitation = claim.invitation;
    const machineKey = Buffer.from(claim.machine_identity.public_key, 'base64');
    const seededMachineID = `seeded_machine_${sha256Hex(machineKey)}`;
    const unwrap = claim.secret_unwrap;
    registerMachine({
      seeded_machine_id: seededMachineID, machine_identity_public_key: claim.machine_identity.public_key,
      audience: withoutSlashesAround(claim.core_base_url), tenant_id: tenantID,
      exact_use_key: { public_key: unwrap.public_key, key_id: unwrap.key_id, key_fingerprint: unwrap.key_fingerprint },
    });
    bindBrowserCompanions({
      tenant_id: tenantID, vault_id: claim.vault_id, core_base_url: claim.core_base_url, seeded_machine_id: seededMachineID,
      signer_device_id: signer.deviceID,
    });
    const keys = vault.writebackKeys({ enrollment: true });
    const runtime = claim.requester_runtime ?? {};
    const fields = {
      type: 'corvane.requester_enrollment_authorization.v1', version: 1, decision: 'approve_once',
      tenant_id: claim.tenant_id, vault_id: claim.vault_id, core_base_url: claim.core_base_url,
      bootstrap_token_id: invitation.bootstrap_token_id, ceremony_id: claim.ceremony_id,
      request_id: `req_${hex(8)}`, approval_id: `appr_${hex(8)}`,
      requester_claim_sha256: sha256Hex(Buffer.from(canonical(claim), 'utf8')),
      machine_display_name: claim.machine_display_name,
      machine_identity: claim.machine_identity, secret_unwrap: { ...unwrap, key_version: 1 },
      issued_at_epoch_ms: claim.issued_at_epoch_ms, expires_at_epoch_ms: claim.expires_at_epoch_ms,
      signer_device_id: signer.deviceID, signing_key_id: signer.keyID, signing_key_fingerprint: signer.fingerprint,
      requester_runtime_digest: runtime.runtime_digest, requester_runtime_manifest_sha256: runtime.runtime_manifest_sha256,
      requester_runtime_release_sequence: runtime.release_sequence, seeded_machine_id: seededMachineID,
      initial_wrapped_vault_key: keys.wrapped_vault_key, vault_key_certificate: keys.vault_key_certificate,
    };
    return {
      requester_enrollment_authorization: { ...fields, signature: signer.sign(fields) },
      machine_seed: { machine_seed_id: seededMachineID }, vault_name: vaultName,
    };
  }

  function setup(body) {
    const baseURL = typeof body.core_base_url === 'string' ? body.core_base_url : serverURL();
    const tenantID = typeof body.tenant_id === 'string' && body.tenant_id !== '' ? body.tenant_id : defaultTenantID;
    const issued = now();
    const invitationKey = invitationKeyPair();
    const invitation = {
      type: 'corvane.requester_enrollment_invitation.v1', version: 1, bootstrap_token_id: `bt_${hex(8)}`,
      core_base_url: `${withoutSlashesAround(baseURL)}/`, vault_id: vault.vaultID, tenant_id: tenantID,
      machine_display_name: typeof body.machine_display_name === 'string' ? body.machine_display_name : 'Development machine',
      setup_mode: typeof body.setup_mode === 'string' ? body.setup_mode : 'this_machine',
      signer_device_id: signer.deviceID, ceremony_nonce: hex(16), issued_at_epoch_ms: issued,
      expires_at_epoch_ms: issued + invitationLifetimeMs, invitation_public_key: invitationKey.publicKey,
      signer_public_key: signer.publicKey.toString('base64'), signing_key_fingerprint: signer.fingerprint,
      signing_key_id: signer.keyID,
    };
    const envelope = {
      type: 'corvane.requester_enrollment_bootstrap.v1', version: 1,
      invitation: { ...invitation, signature: signer.sign(invitation) }, invitation_private_key: invitationKey.rawScalar,
    };
    const code = setupCode();
    enrollment.open({ setup_code: code, tenant_id: tenantID, approve: (claim) => approve(claim, tenantID), held: body.held === true,
      outcome: typeof body.outcome === 'string' ? body.outcome : undefined });
    return {
      request: {
        authorization_artifact: Buffer.from(canonical(envelope), 'utf8').toString('base64'), base_url: withoutSlashesAround(baseURL),
        setup_code: code, hosted_tenant_id: tenantID,
      },
    };
  }

  return {
    control(method, path, body) {
      if (method === 'POST' && path === '/_dev/administrator/setup') return [200, setup(body ?? {})];
      return null;
    },
  };
}

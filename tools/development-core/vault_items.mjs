// The core's vault: items set through /_dev/vault/items, sealed afresh into a version-2 package
// for the enrolled machine each time a delivery needs one, under a vault key wrapped to the
// machine's exact-use key and certified by the vault's signer device; and the opening of the
// packages a machine writes back. The vault key and the items are kept across restarts.
//
// Control routes:
//   GET  /_dev/vault        the signer fields the machine's custody names (vault id, authorizer
//                           device id, key id, fingerprint and X9.63 public key in standard base64)
//                           and the vault key epoch
//   POST /_dev/vault/items  { item_id, value, field_name?, item_revision?, kind?, title?,
//                           safe_metadata? }: sets an item's field
//   GET  /_dev/vault/items  the items without their values
import { randomBytes } from 'node:crypto';
import {
  authorizerRevision, certifyWrap, hashOf, openPackage, sealPackage, sha256Hex, wrapVaultKey,
} from './vault.mjs';

const vaultID = 'vault_development';
const vaultKeyEpoch = 1;

export function vaultRoutes(core, authorizer, kept) {
  const storedKey = kept.load('vault-key');
  const vaultKey = storedKey ? Buffer.from(storedKey.vault_key, 'base64') : randomBytes(32);
  if (!storedKey) kept.save('vault-key', { vault_key: vaultKey.toString('base64') });
  const itemKey = (itemID, fieldName) => `${itemID}\u0000${fieldName}`;
  const items = new Map((kept.load('vault-items') ?? []).map((item) => [itemKey(item.item_id, item.field_name), item]));
  const keepItems = () => kept.save('vault-items', [...items.values()]);
  // The wrap and certificate of the machine's current exact-use key, made once per key (and kept)
  // so that every package names the certificate the machine pinned first. A machine enrolled anew
  // (custody reset, a new exact-use key) keeps its pin of the vault, so an enrollment continues the
  // chain with the next certificate; a machine registered by a test starts from the genesis one.
  let certified = kept.load('vault-certification');

  function currentCertification({ successor = false } = {}) {
    const key = core.state.machine?.exact_use_key;
    if (!key?.public_key) throw new Error('the machine has no exact-use key registered');
    const publicKey = Buffer.from(key.public_key, 'base64');
    const fingerprint = key.key_fingerprint ?? sha256Hex(publicKey);
    if (certified?.fingerprint !== fingerprint || certified.holderID !== core.state.machine.seeded_machine_id) {
      const wrap = wrapVaultKey({
        vaultID, epoch: vaultKeyEpoch, vaultKey,
        holder: {
          seeded_machine_id: core.state.machine.seeded_machine_id, public_key: publicKey,
          key_id: key.key_id ?? fingerprint.slice(0, 16), key_fingerprint: fingerprint,
        },
      });
      certified = {
        fingerprint, holderID: core.state.machine.seeded_machine_id, wrap,
        certificate: certifyWrap({
          vaultID, epoch: vaultKeyEpoch, authorizer, wrap,
          sequence: successor && certified ? certified.certificate.certificate_sequence + 1 : 1,
          previousHash: successor && certified ? hashOf(certified.certificate) : '',
        }),
      };
      kept.save('vault-certification', certified);
    }
    return certified;
  }

  const signerFields = () => ({
    vault_id: vaultID, signer_device_id: authorizer.deviceID, signer_key_id: authorizer.keyID,
    signer_key_fingerprint: authorizer.fingerprint, signer_public_key: authorizer.publicKey.toString('base64'),
    vault_key_epoch: vaultKeyEpoch,
  });

  const vault = {
    vaultID,
    // The vault's signer device, which also approves the machine's requester profiles.
    authorizer,
    item(itemID, fieldName) {
      return items.get(itemKey(itemID, fieldName)) ?? null;
    },
    // The first item of `fieldName` whose safe metadata `accepts`, for a browser action that
    // names no item.
    findItem(fieldName, accepts) {
      for (const item of items.values()) {
        if (item.field_name === fieldName && accepts(item.safe_metadata ?? {})) return item;
      }
      return null;
    },
    // The package sources of one item's field for the enrolled machine: the fresh package, the
    // revision naming it, the certificate and the wrapped vault key.
    packageUse(item) {
      const { wrap, certificate } = currentCertification();
      const pkg = sealPackage({
        vaultID, epoch: vaultKeyEpoch, vaultKey, packageID: `pkg_${randomBytes(16).toString('hex')}`, itemID: item.item_id,
        fieldName: item.field_name, itemRevision: item.item_revision, value: item.value,
      });
      const revision = authorizerRevision({
        vaultID, epoch: vaultKeyEpoch, authorizer, itemID: item.item_id, revision: item.item_revision,
        fieldName: item.field_name, pkg, safeMetadata: item.safe_metadata,
      });
      return {
        secret_package: pkg, revision_payload: revision.payload, revision_proof: revision.proof,
        revision_proof_hash: hashOf(revision.proof), vault_key_certificate: certificate, vault_key_certificate_chain: [],
        wrapped_vault_key: wrap,
      };
    },
    // The certificate, wrap and epoch a writeback plan names, or (`enrollment`) an enrollment
    // authorization carries.
    writebackKeys({ enrollment = false } = {}) {
      const { wrap, certificate } = currentCertification({ successor: enrollment });
      return { vault_key_certificate: certificate, vault_key_certificate_chain: [], wrapped_vault_key: wrap, vault_key_epoch: vaultKeyEpoch };
    },
    // The value of a package sealed under this vault's key; throws when it does not open.
    open(pkg) {
      if (pkg?.vault_id !== vaultID || pkg?.wrapped_item_key?.vault_key_epoch !== vaultKeyEpoch) {
        throw new Error('package is not of this vault key');
      }
      return openPackage(vaultKey, vaultKeyEpoch, pkg);
    },
    // A written-back value becomes the item's field at its new revision.
    storeRevision(itemID, fieldName, value, revision) {
      const current = items.get(itemKey(itemID, fieldName));
      items.set(itemKey(itemID, fieldName), {
        ...(current ?? { item_id: itemID, field_name: fieldName, kind: 'login', title: itemID, safe_metadata: {} }),
        value, item_revision: revision,
      });
      keepItems();
    },
  };

  return {
    vault,
    control(method, path, body) {
      if (method === 'GET' && path === '/_dev/vault') return [200, signerFields()];
      if (method === 'POST' && path === '/_dev/vault/items') {
        if (typeof body.item_id !== 'string' || body.item_id === '' || typeof body.value !== 'string') {
          return [400, { error: 'an item needs item_id and value' }];
        }
        const item = {
          item_id: body.item_id, field_name: body.field_name ?? 'password', value: body.value,
          item_revision: body.item_revision ?? 1, kind: body.kind ?? 'login', title: body.title ?? body.item_id,
          safe_metadata: body.safe_metadata ?? {},
        };
        items.set(itemKey(item.item_id, item.field_name), item);
        keepItems();
        return [200, { stored: true }];
      }
      if (method === 'GET' && path === '/_dev/vault/items') {
        return [200, { items: [...items.values()].map(({ value, ...rest }) => rest) }];
      }
      return null;
    },
  };
}

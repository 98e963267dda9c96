// Writebacks: a value a machine wrote back into a vault item (a generated, changed or captured
// password), checked as the core checks it before it stores a new revision. The body carries
// exactly its thirteen keys; the revision proof verifies under the enrolled machine's identity key
// (ML-DSA-65); the revision payload the proof's digest names is rebuilt from the body and the
// vault; the source names the request the job answered; the written item, revision and field are
// the ones the job's writeback plan allowed; the package opens under the vault key. Then the value,
// the package and the proof become the item's new revision, so a later read gives the new value.
//
// Machine routes (bearer checked by the caller):
//   POST /v1/machine-seed/browser-actions/<job id>/writeback   a job the browser channel carried
//        (the delivery jobs' own writeback route lives with them and uses the same check)
// Control routes:
//   POST /_dev/browser-actions/jobs  { job_id?, payload, plan_writeback? }: a browser job the core
//                                    granted, as given; with plan_writeback its payload gets the
//                                    writeback plan of its item_id's next revision; answers
//                                    { job_id, payload }
//   GET  /_dev/browser-actions/jobs  { jobs, writebacks }
import { randomBytes } from 'node:crypto';
import { canonical } from './canonical_json.mjs';
import { hashOf, machineRevisionPayload, machineRevisionProofRefusal, sha256Hex } from './vault.mjs';

const bodyKeys = ['request_id', 'browser_action', 'item_id', 'kind', 'title', 'safe_metadata', 'field_name',
  'protected_packages', 'authority_fields', 'browser_context', 'item_revision', 'previous_revision_proof_hash',
  'revision_proof'];
const browserWritebackPath = /^\/v1\/machine-seed\/browser-actions\/([^/]+)\/writeback$/u;

const isObject = (value) => value !== null && typeof value === 'object' && !Array.isArray(value);
const sameKeys = (object, keys) => canonical(Object.keys(object).sort()) === canonical([...keys].sort());

// A value the action makes (generated, changed or captured) goes back as the item's next revision,
// sealed under the vault key of the certificate the machine holds.
export function writebackPlan(vault, { item_id: itemID, item_revision: revision }) {
  return {
    vault_id: vault.vaultID, item_id: itemID, item_revision: revision + 1, operation: revision > 0 ? 'update' : 'create',
    previous_revision_proof_hash: null, ...vault.writebackKeys(),
  };
}

// Why the core refuses the writeback `body` for the job whose payload is `payload`, or null.
function writebackRefusal(body, payload, machine, vault) {
  if (!isObject(body) || !sameKeys(body, bodyKeys)) return 'writeback_body_fields';
  const reason = machineRevisionProofRefusal(body.revision_proof, machine.publicKey);
  if (reason) return reason;
  const proof = body.revision_proof;
  const fieldName = body.field_name;
  const pkg = isObject(body.protected_packages) ? body.protected_packages[fieldName] : undefined;
  if (typeof fieldName !== 'string' || !isObject(pkg) || Object.keys(body.protected_packages).length !== 1) {
    return 'writeback_package_missing';
  }
  const plan = payload?.writeback_plan;
  if (!isObject(plan)) return 'writeback_not_planned';
  if (body.item_id !== plan.item_id || body.item_revision !== plan.item_revision || fieldName !== payload.field_name ||
      proof.operation !== plan.operation) return 'writeback_outside_plan';
  if (proof.item_id !== body.item_id || proof.item_revision !== body.item_revision ||
      canonical(proof.previous_revision_proof_hash) !== canonical(body.previous_revision_proof_hash) ||
      proof.source_id !== `native_actuator:${payload.request_id ?? ''}`) return 'writeback_binding';
  const fingerprint = sha256Hex(machine.publicKey);
  const revisionPayload = machineRevisionPayload({
    vaultID: vault.vaultID, epoch: pkg.wrapped_item_key?.vault_key_epoch, itemID: body.item_id, operation: proof.operation,
    revision: body.item_revision, previousRevisionProofHash: body.previous_revision_proof_hash, kind: body.kind,
    title: body.title, safeMetadata: body.safe_metadata, fieldName, pkg, machineID: machine.seeded_machine_id, fingerprint,
    issuedAt: proof.issued_at_epoch_ms, nonce: proof.nonce, sourceID: proof.source_id,
  });
  if (proof.payload_hash !== hashOf(revisionPayload)) return 'writeback_payload_hash';
  if (pkg.item_id !== body.item_id || pkg.field_name !== fieldName || pkg.item_revision !== body.item_revision) {
    return 'writeback_package_names';
  }
  return null;
}

// Checks a writeback for the job whose payload is `payload` and stores it: { value_sha256 } or
// { reason }, with the item, field and revision named, for the journal and the control routes.
export function storeWriteback(body, payload, machine, vault) {
  const named = { item_id: body?.item_id ?? null, field_name: body?.field_name ?? null, item_revision: body?.item_revision ?? null };
  const reason = writebackRefusal(body, payload, machine, vault);
  if (reason) return { ...named, reason };
  const pkg = body.protected_packages[body.field_name];
  let value;
  try {
    value = vault.open(pkg);
  } catch {
    return { ...named, reason: 'writeback_package_not_opened' };
  }
  const digest = sha256Hex(value);
  vault.storeRevision(body.item_id, body.field_name, value.toString('utf8'), body.item_revision, {
    kind: body.kind, title: body.title, safe_metadata: body.safe_metadata, protected_package: pkg,
    revision_proof: body.revision_proof,
  });
  value.fill(0);
  return { ...named, value_sha256: digest };
}

// The browser channel's writeback route and the browser jobs it accepts writebacks for.
export function browserWritebackRoutes(core, vault) {
  const jobs = new Map();
  const writebacks = [];
  // A browser job the core granted: its writebacks are accepted from now on.
  const grant = (jobID, payload) => jobs.set(jobID, { job_id: jobID, payload });
  return {
    grant,
    machine({ method, path, body, entry }) {
      const match = method === 'POST' ? browserWritebackPath.exec(path) : null;
      if (!match) return null;
      const job = jobs.get(match[1]);
      if (!job) {
        entry.verdict = 'browser_writeback_unknown_job';
        return [404, { error: 'no such browser action' }];
      }
      const outcome = storeWriteback(body, job.payload, core.state.machine, vault);
      writebacks.push({ job_id: match[1], ...outcome });
      entry.writeback = outcome;
      entry.verdict = outcome.reason ? 'browser_writeback_refused' : 'browser_writeback_stored';
      return outcome.reason ? [400, { error: 'writeback was refused' }] : [200, { stored: true }];
    },
    control(method, path, body) {
      if (path !== '/_dev/browser-actions/jobs') return null;
      if (method === 'GET') return [200, { jobs: [...jobs.values()], writebacks }];
      if (method !== 'POST') return null;
      if (!isObject(body.payload)) return [400, { error: 'a browser job needs a payload' }];
      const jobID = typeof body.job_id === 'string' && body.job_id !== '' ? body.job_id : `job_${randomBytes(12).toString('hex')}`;
      const payload = { ...body.payload };
      if (body.plan_writeback === true) {
        payload.writeback_plan = writebackPlan(vault, { item_id: payload.item_id, item_revision: payload.item_revision ?? 0 });
      }
      grant(jobID, payload);
      return [200, { job_id: jobID, payload }];
    },
  };
}

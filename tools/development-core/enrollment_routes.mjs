// The enrollment ceremony of the development core: a requester submits its signed enrollment claim
// with the one-time setup code, then polls until the ceremony ends. The test plays the person at
// the signer device: it opens the ceremony (the setup code and how the ceremony goes) and, for a
// ceremony that completes, hands in the enrollment authorization its signer device signed.
//
// Control routes:
//   POST /_dev/enrollment   { setup_code, tenant_id?, answers?: [status…], outcome? }
//     opens the ceremony: the submission and each poll take the next of `answers` (default
//     none), then `outcome` ("completed", the default, or "denied", "expired", "failed").
//     A completed outcome answers "pending" until the approval has arrived.
//   POST /_dev/enrollment/approval { requester_enrollment_authorization, machine_seed, vault_name? }
//   POST /_dev/enrollment/release {}: a ceremony opened held (`held: true`) answers "pending" to
//     the submission and every poll until released, as a signer device not yet answering.
//   POST /_dev/enrollment/outcome { outcome }: the open ceremony ends with `outcome` ("denied",
//     "expired" or "failed") from its next answer on, whatever it answered before: a signer device
//     that denies it late, or the core expiring or failing it.
//   GET  /_dev/enrollment   { ceremony }: what the core holds, the received claim included.
// The administrator (administrator.mjs) opens a ceremony through open() with an `approve` hook
// that gives the approval for the first valid claim as it arrives.
import { canonical } from './canonical_json.mjs';
import { verifyMachineSignature } from './wire.mjs';

const enrollmentRoute = '/v1/bootstrap/requester-enrollments';
const endingStatuses = new Set(['completed', 'denied', 'expired', 'failed']);

// The claim is signed by the machine identity key it names, over its canonical JSON without the
// signature.
function claimSignatureValid(claim) {
  if (!claim || typeof claim !== 'object' || Array.isArray(claim)) return false;
  const { signature, ...signed } = claim;
  const publicKeyText = claim.machine_identity?.public_key;
  if (typeof publicKeyText !== 'string' || typeof signature !== 'string') return false;
  try {
    return verifyMachineSignature(Buffer.from(publicKeyText, 'base64'), canonical(signed), signature);
  } catch {
    return false;
  }
}

export function createEnrollmentRoutes() {
  let ceremony = null;

  function nextAnswer() {
    if (ceremony.held) return { status: 'pending' };
    if (ceremony.answers.length > 0) return { status: ceremony.answers.shift() };
    if (ceremony.outcome !== 'completed') return { status: ceremony.outcome };
    if (!ceremony.approval) return { status: 'pending' };
    const { requester_enrollment_authorization, machine_seed, vault_name } = ceremony.approval;
    const result = { requester_enrollment_authorization, machine_seed };
    if (vault_name !== undefined) result.vault_name = vault_name;
    return { status: 'completed', result };
  }

  function tenantOf(headers) {
    return headers['x-corvane-tenant-id'] ?? '';
  }

  // A machine request of the ceremony, or null for any other route.
  function handle(method, path, headers, body, entry) {
    if (path !== enrollmentRoute && !path.startsWith(`${enrollmentRoute}/`)) return null;
    if (!ceremony) {
      entry.verdict = 'no_ceremony';
      return [404, { error: 'no enrollment ceremony is open' }];
    }
    if (tenantOf(headers) !== ceremony.tenant_id) {
      entry.verdict = 'tenant_mismatch';
      return [403, { error: 'tenant does not match' }];
    }
    if (method === 'POST' && path === enrollmentRoute) {
      if (body?.setup_code !== ceremony.setup_code) {
        entry.verdict = 'setup_code_refused';
        return [403, { error: 'setup code is not valid' }];
      }
      if (!claimSignatureValid(body.requester_claim) || typeof body.requester_runtime_receipt !== 'string') {
        entry.verdict = 'claim_refused';
        return [400, { error: 'enrollment claim is not valid' }];
      }
      ceremony.claim = body.requester_claim;
      ceremony.nonce = body.requester_claim.ceremony_id;
      // Only a ceremony that is to complete is approved: a denied machine is never registered.
      if (ceremony.approve && !ceremony.approval && ceremony.outcome === 'completed') {
        ceremony.approval = ceremony.approve(body.requester_claim);
      }
      entry.verdict = 'claim_submitted';
      return [200, nextAnswer()];
    }
    if (method === 'GET' && ceremony.nonce && path === `${enrollmentRoute}/${ceremony.nonce}`) {
      const answer = nextAnswer();
      entry.verdict = endingStatuses.has(answer.status) ? `ceremony_${answer.status}` : 'ceremony_pending';
      return [200, answer];
    }
    entry.verdict = 'unknown_ceremony';
    return [404, { error: 'no such enrollment ceremony' }];
  }

  function open({ setup_code, tenant_id, answers, outcome, approve, held }) {
    ceremony = {
      setup_code,
      held: held === true,
      tenant_id: tenant_id ?? '',
      answers: Array.isArray(answers) ? [...answers] : [],
      outcome: outcome ?? 'completed',
      approval: null,
      approve: approve ?? null,
      claim: null,
      nonce: null,
    };
  }

  // A control request of the ceremony, or null for any other control route.
  function control(method, path, body) {
    if (method === 'POST' && path === '/_dev/enrollment') {
      open(body);
      return [200, { opened: true }];
    }
    if (method === 'POST' && path === '/_dev/enrollment/approval') {
      if (!ceremony) return [404, { error: 'no enrollment ceremony is open' }];
      ceremony.approval = body;
      return [200, { approved: true }];
    }
    if (method === 'POST' && path === '/_dev/enrollment/outcome') {
      if (!ceremony) return [404, { error: 'no enrollment ceremony is open' }];
      if (!endingStatuses.has(body?.outcome) || body.outcome === 'completed') {
        return [400, { error: 'outcome must be "denied", "expired" or "failed"' }];
      }
      ceremony.outcome = body.outcome;
      ceremony.held = false;
      ceremony.answers = [];
      return [200, { outcome: ceremony.outcome }];
    }
    if (method === 'POST' && path === '/_dev/enrollment/release') {
      if (!ceremony) return [404, { error: 'no enrollment ceremony is open' }];
      ceremony.held = false;
      return [200, { released: true }];
    }
    if (method === 'GET' && path === '/_dev/enrollment') {
      return [200, { ceremony: ceremony && { ...ceremony, approve: undefined } }];
    }
    return null;
  }

  return { handle, control, open };
}

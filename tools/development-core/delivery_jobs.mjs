// Delivery jobs: the core's answer to a secret-action request, queued for the machine's poller of
// that kind. The payload echoes what the machine checks against the grant it still holds pending
// (the request proof as received and its digest, the actor ids, the destination and its hash, the
// request id, the expiry, the runtime digest) and carries fresh packages from the vault.
//
// Machine routes (bearer checked by the caller):
//   GET  /v1/machine-seed/delivery-jobs/native-action/next   run-bundle jobs
//   GET  /v1/machine-seed/delivery-jobs/codex-browser/next   in-app browser jobs
//        with timeout_ms=0 only; each job is served once, then { delivery_job: null }; a job whose
//        reply never left (its connection died first) goes back to the head of its queue; a job
//        whose expiry has passed (by the core's clock) is dropped unserved
//   POST /v1/machine-seed/delivery-jobs/<job id>/ack         exactly { status, message, details: {...} }
//        with status "inject_delivered" or "inject_failed" and message null (why a job failed goes
//        in its details), once per served job; recorded. A served job's outcome is taken until its
//        run's own limit has passed (a run bundle's command may run ten minutes after the take, an
//        in-app browser action until the job's expiry and its executor's margin), however long ago
//        it was queued. Once an agent was told that no outcome will come (its wait answered
//        "outcome_unknown"), the job's acknowledgement is answered 410 and not recorded
//   POST /v1/machine-seed/delivery-jobs/<job id>/writeback   only for an in-app browser job not yet
//        acknowledged; checked against the job's writeback plan and stored as the item's new revision
//        (writebacks.mjs); the same body again is answered as stored, without a second revision
//   POST /v1/machine-seed/browser-actions/<request id>/result   the outcome of a browser action
//        granted to a browser worker: exactly the seven result keys, a known stage, the page facts
//        booleans or null; recorded (browser_results in GET /_dev/delivery-jobs)
//
// A browser action whose destination is a browser profile (a form a browser worker reported) is
// not queued: the grant comes back in the answer to the request itself, as browser_action_grant
// { payload, expires_at_epoch_ms }, for the actuator to hand to that worker.
// Control routes:
//   POST /_dev/delivery-jobs  { capability, payload, expires_at_epoch_ms?, job_id? }: queue a job as
//        given
//   GET  /_dev/delivery-jobs  { queued, served, acknowledgements, writebacks, refusals, browser_results }
//   POST /_dev/delivery-jobs/writeback-failures  { count }: the next count writebacks are answered
//        503 before they are looked at
//   POST /_dev/delivery-jobs/ack-answers  { job_id?, status?, drop? }: from now on every
//        acknowledgement of that job (of any job without job_id) is answered with that HTTP status,
//        or its connection dropped without an answer, before it is looked at (recorded in refusals
//        as "answered_<status>" or "connection_dropped"); { job_id? } alone ends that
//   POST /_dev/delivery-jobs/hold  { capability, held }: while held, that kind's next-job route
//        answers that there is no job and leaves its queue as it is
//   POST /_dev/delivery-jobs/expiry  { job_id, expires_at_epoch_ms }: a job not served yet expires
//        then instead
import { randomBytes } from 'node:crypto';

// What a route answers to have the connection dropped without an answer.
export const dropConnection = Symbol('drop connection');
import { hashOf } from './vault.mjs';
import { storeWriteback, writebackPlan } from './writebacks.mjs';

// How long a delivery stays valid after the core answered the request: long enough for a poller
// ticking every second, short beside the grant's own window. It bounds when a job may be taken,
// not how long what the machine took may run.
const deliveryLifetimeMs = 300000;
// How long the machine lets a run bundle's command run once it took the job: its outcome can come
// that much later.
const runBundleRunLimitMs = 600000;
// How long the machine's browser executor may go on past the job's expiry, for an action it began
// just before it.
const browserExecutorMarginMs = 30000;
// Beyond a run's own limit: the machine's stopping of what overran it (a few seconds of grace) and
// its acknowledgement's first retries.
const outcomeReportMarginMs = 60000;
const jobEnvelopeKind = 'native_exact_package_payload';
const inAppDriver = 'codex_in_app_browser';
const inAppTarget = 'codex_app_browser';
const nativeTarget = 'native_action';
const browserProfileTarget = 'browser_profile';
const browserResultPath = /^\/v1\/machine-seed\/browser-actions\/([\p{L}\p{N}_-]+)\/result$/u;
const browserResultKeys = ['stage', 'reason_code', 'browser_action', 'runner_status', 'password_cleared', 'bot_check',
  'login_rejected'].sort();
const browserStages = new Set(['delivered', 'completed', 'nothing_to_capture', 'blocked', 'browser_unavailable',
  'browser_reconnecting', 'browser_busy', 'page_changed', 'page_refused', 'destination_ambiguous', 'writeback_failed',
  'deadline_exceeded']);
const writingActions = new Set(['generate_password', 'change_password', 'capture_secret']);
const browserActionPaths = new Set(['/v1/vault/secret-actions/browser-password', '/v1/vault/secret-actions/browser-capture-secret']);
const nativeAction = 'native-action';
const codexBrowser = 'codex-browser';
const nextPaths = new Map([
  [`/v1/machine-seed/delivery-jobs/${nativeAction}/next`, nativeAction],
  [`/v1/machine-seed/delivery-jobs/${codexBrowser}/next`, codexBrowser],
]);
const completionPath = /^\/v1\/machine-seed\/delivery-jobs\/([\p{L}\p{N}_-]+)\/(ack|writeback)$/u;
const acknowledgementStatuses = new Set(['inject_delivered', 'inject_failed']);

// Why an acknowledgement body is not one, or null.
function acknowledgementRefusal(body) {
  if (!body || typeof body !== 'object' || Array.isArray(body)) return 'ack_not_an_object';
  const keys = Object.keys(body).sort();
  if (keys.join(',') !== 'details,message,status') return 'ack_keys';
  if (!acknowledgementStatuses.has(body.status)) return 'ack_status';
  // The message is always null; why a job failed goes in its details.
  if (body.message !== null) return 'ack_message';
  if (!body.details || typeof body.details !== 'object' || Array.isArray(body.details)) return 'ack_details';
  return null;
}

// The keys of a browser context that may name its page's origin, in the order they are tried.
const originKeys = ['expected_origin', 'top_level_origin', 'frame_origin', 'current_origin', 'origin', 'current_url', 'page_url'];

function hostOf(text) {
  try {
    return new URL(text).hostname.toLowerCase() || null;
  } catch {
    return null;
  }
}

function contextHost(context) {
  for (const key of originKeys) {
    const host = typeof context[key] === 'string' ? hostOf(context[key]) : null;
    if (host) return host;
  }
  return null;
}

// An item's site (a URL or a bare host name) allows its host and the host's subdomains.
function siteAllowsHost(site, host) {
  if (typeof site !== 'string') return false;
  const siteHost = hostOf(site) ?? hostOf(`https://${site}`);
  return siteHost !== null && (host === siteHost || host.endsWith(`.${siteHost}`));
}

// The fields the payload echoes from the verified request proof and the request.
function grantEcho(action, nowMs) {
  const destination = action.body?.destination_context && typeof action.body.destination_context === 'object'
    ? action.body.destination_context : {};
  return {
    request_id: action.request_id,
    native_machine_request_proof: action.proof,
    native_machine_request_proof_sha256: hashOf(action.proof),
    local_channel_actor_profile_id: action.proof.requester_profile_id,
    local_channel_actor_id: action.proof.requester_actor_id,
    destination_context: destination,
    destination_context_hash: hashOf(destination),
    requester_runtime_digest: typeof action.body?.requester_runtime_digest === 'string' ? action.body.requester_runtime_digest : '',
    expires_at_epoch_ms: nowMs + deliveryLifetimeMs,
  };
}

// A run bundle runs on the machine itself: that is its destination unless the request names one.
function runBundlePayload(action, vault, nowMs) {
  const body = { destination_context: { target_kind: nativeTarget }, ...(action.body ?? {}) };
  if (!Array.isArray(body.bindings) || body.bindings.length === 0) throw new Error('run bundle names no bindings');
  const envBindings = body.bindings.map((binding) => {
    const selector = binding.selector && typeof binding.selector === 'object' ? binding.selector : {};
    const itemID = selector.item_id ?? binding.item_id;
    const fieldName = selector.field_name ?? binding.field_name;
    const item = vault.item(itemID, fieldName);
    if (!item) throw new Error(`no vault item ${itemID} with field ${fieldName}`);
    return {
      binding_name: binding.binding_name, item_id: itemID, field_name: fieldName, env_var: binding.env_var,
      required: typeof binding.required === 'boolean' ? binding.required : true, item_revision: item.item_revision,
      ...vault.packageUse(item),
    };
  });
  return {
    delivery_action: 'run_bundle', ...grantEcho({ ...action, body }, nowMs),
    delivery_target_id: body.delivery_target_id, command: body.command, working_directory: body.working_directory ?? null,
    command_descriptor: body.command_descriptor, env_bindings: envBindings,
  };
}

// Whether a browser action is for the machine's in-app browser, which is both its destination and
// its driver; otherwise it is for the form a browser worker reported, named by the request's
// destination.
function isInAppAction(action) {
  const context = action.body?.browser_context;
  return context !== null && typeof context === 'object' && context.driver === inAppDriver;
}

function browserPayload(action, vault, nowMs) {
  const body = action.body ?? {};
  const browserAction = action.path.endsWith('/browser-capture-secret') ? 'capture_secret'
    : (body.action === 'create_password' ? 'generate_password' : body.action);
  const context = body.browser_context && typeof body.browser_context === 'object' ? body.browser_context : {};
  const inApp = isInAppAction(action);
  if (!inApp && body.destination_context?.target_kind !== browserProfileTarget) {
    throw new Error('a browser action needs the in-app browser or a browser profile destination');
  }
  const echoed = inApp ? { destination_context: { target_context: inAppTarget }, ...action.body } : body;
  const payload = {
    delivery_action: 'browser_secret_runner', browser_action: browserAction, ...grantEcho({ ...action, body: echoed }, nowMs),
    ...(inApp ? { target_metadata: { browser_actuator_capability: inAppDriver } } : {}),
    expected_context: context, field_evidence: body.field_evidence ?? {}, field_name: body.field_name ?? 'password',
  };
  const hint = body.selection_hint && typeof body.selection_hint === 'object' ? body.selection_hint : {};
  const host = contextHost(context);
  const item = hint.item_id ? vault.item(hint.item_id, payload.field_name)
    : vault.findItem(payload.field_name, (metadata) => host !== null && siteAllowsHost(metadata.site, host));
  const opensValue = browserAction === 'login' || browserAction === 'change_password';
  if (opensValue && !item) throw new Error('no vault item answers the browser action');
  const described = item
    ? { item_id: item.item_id, item_revision: item.item_revision, kind: item.kind, title: item.title, safe_metadata: item.safe_metadata }
    : { item_id: hint.item_id ?? `item_${randomBytes(8).toString('hex')}`, item_revision: 0, kind: 'login', title: host ?? 'login',
      safe_metadata: host ? { site: host } : {} };
  const delivered = { ...payload, ...described, ...(opensValue ? vault.packageUse(item) : {}) };
  if (writingActions.has(browserAction)) delivered.writeback_plan = writebackPlan(vault, described);
  return delivered;
}

// `grantWriteback(jobID, payload)` tells the browser channel's writeback route (writebacks.mjs) of a
// browser action granted in the answer to its request, whose writebacks it then accepts.
export function deliveryJobRoutes(core, vault, grantWriteback = () => {}) {
  const queues = new Map([[nativeAction, []], [codexBrowser, []]]);
  const served = new Map();
  const servedKinds = new Map();
  const acknowledged = new Set();
  // Every job queued, by id; when each served job was taken (by the core's clock); and the jobs an
  // agent was told will have no outcome, each with the reason its acknowledgement is refused.
  const jobsByID = new Map();
  const servedAt = new Map();
  const outcomeClosed = new Map();
  // Whether the job's expiry (when it has one) has passed at nowMs: the one rule the next-job route
  // and the agent's outcome both apply, so a job dropped unserved is the job its agent hears expired.
  const hasExpired = (job, nowMs) => Number.isInteger(job.expires_at_epoch_ms) && nowMs >= job.expires_at_epoch_ms;
  // When a served job's outcome is due at the latest: its run's own limit, and the margin beyond.
  const outcomeDeadline = (jobID) => {
    if (servedKinds.get(jobID) === nativeAction) return servedAt.get(jobID) + runBundleRunLimitMs + outcomeReportMarginMs;
    const job = jobsByID.get(jobID);
    if (!Number.isInteger(job?.expires_at_epoch_ms)) return Infinity;
    return job.expires_at_epoch_ms + browserExecutorMarginMs + outcomeReportMarginMs;
  };
  const storedWritebacks = new Map();
  let writebackFailures = 0;
  // job id ('*': every job) → the lasting answer to its acknowledgements: { status } or { drop: true }.
  const ackAnswers = new Map();
  const held = new Set();
  const acknowledgements = [];
  const writebacks = [];
  const refusals = [];
  // request id → payload of every browser action granted in the answer to its request.
  const browserGrants = new Map();
  const browserResults = [];

  function queue(capability, payload, expiresAtMs, jobID) {
    const job = {
      job_id: jobID ?? `job_${randomBytes(12).toString('hex')}`, expires_at_epoch_ms: expiresAtMs ?? payload.expires_at_epoch_ms,
      envelope: { kind: jobEnvelopeKind, payload },
    };
    queues.get(capability).push(job);
    jobsByID.set(job.job_id, job);
    return job;
  }

  function refuse(jobID, kind, reason, status, error) {
    refusals.push({ job_id: jobID, route: kind, reason });
    return [status, { error }];
  }

  // Why a browser action's result is not one the core takes, or null.
  function browserResultRefusal(requestID, body) {
    if (!browserGrants.has(requestID)) return 'browser_action_unknown';
    if (body === null || typeof body !== 'object' || Array.isArray(body)) return 'browser_result_not_object';
    const keys = Object.keys(body).sort();
    if (keys.length !== browserResultKeys.length || keys.some((key, i) => key !== browserResultKeys[i])) {
      return 'browser_result_keys';
    }
    if (!browserStages.has(body.stage)) return 'browser_result_stage';
    if (body.reason_code !== null && typeof body.reason_code !== 'string') return 'browser_result_reason_code';
    if (typeof body.browser_action !== 'string') return 'browser_result_action';
    for (const key of ['password_cleared', 'bot_check', 'login_rejected']) {
      if (body[key] !== null && typeof body[key] !== 'boolean') return `browser_result_${key}`;
    }
    return null;
  }

  function completion(jobID, kind, body, entry) {
    const scripted = kind === 'ack' ? (ackAnswers.get(jobID) ?? ackAnswers.get('*')) : undefined;
    if (scripted?.drop) {
      refusals.push({ job_id: jobID, route: kind, reason: 'connection_dropped' });
      return [dropConnection, null];
    }
    if (scripted) return refuse(jobID, kind, `answered_${scripted.status}`, scripted.status, 'acknowledgement is not taken now');
    const job = served.get(jobID);
    if (!job) return refuse(jobID, kind, 'job_not_served', 404, 'no such delivery job');
    if (kind === 'writeback' && servedKinds.get(jobID) !== codexBrowser) {
      return refuse(jobID, kind, 'writeback_not_in_app', 400, 'this delivery job writes nothing back');
    }
    if (acknowledged.has(jobID)) return refuse(jobID, kind, 'job_already_acknowledged', 409, 'the delivery job is complete');
    if (outcomeClosed.has(jobID)) return refuse(jobID, kind, outcomeClosed.get(jobID), 410, 'the delivery job\'s time limit has passed');
    if (kind === 'ack') {
      const reason = acknowledgementRefusal(body);
      if (reason) return refuse(jobID, kind, reason, 400, 'acknowledgement was refused');
      acknowledged.add(jobID);
      acknowledgements.push({ job_id: jobID, body });
      return [200, { acknowledged: true }];
    }
    if (writebackFailures > 0) {
      writebackFailures -= 1;
      writebacks.push({ job_id: jobID, reason: 'writeback_unavailable' });
      return [503, { error: 'writeback is unavailable' }];
    }
    // A retried writeback carries the same body: it is the revision already stored.
    const previous = storedWritebacks.get(jobID);
    if (previous !== undefined) {
      if (previous === hashOf(body ?? null)) return [200, { stored: true }];
      return refuse(jobID, kind, 'writeback_differs', 409, 'the delivery job has a writeback');
    }
    const outcome = storeWriteback(body, job.envelope.payload, core.state.machine, vault);
    writebacks.push({ job_id: jobID, ...outcome });
    entry.writeback = outcome;
    if (outcome.reason) return [400, { error: 'writeback was refused' }];
    storedWritebacks.set(jobID, hashOf(body));
    return [200, { stored: true }];
  }

  return {
    // What the machine acknowledged for one job (its status, message and non-secret details), or
    // null before it has.
    acknowledgement(jobID) {
      return acknowledgements.findLast((entry) => entry.job_id === jobID)?.body ?? null;
    },
    // The outcome an agent hears of a job the machine has not acknowledged, once it is known that
    // none will come, or null while one still may: a job never served whose expiry passed expired
    // (no machine runs it now); a served job whose run's limit passed has no known outcome (the
    // machine took it, and may have run it). Once told, the job takes no acknowledgement any more,
    // so the agent hears one outcome only.
    unacknowledgedOutcome(jobID, nowMs) {
      const job = jobsByID.get(jobID);
      if (!job || acknowledged.has(jobID)) return null;
      if (served.has(jobID)) {
        if (nowMs < outcomeDeadline(jobID)) return null;
        outcomeClosed.set(jobID, 'job_outcome_overdue');
        return { status: 'outcome_unknown', error: 'the machine took the delivery job and reported no outcome within its run\'s time limit' };
      }
      if (!hasExpired(job, nowMs)) return null;
      outcomeClosed.set(jobID, 'job_expired');
      return { status: 'expired', error: 'the delivery job expired before the machine acknowledged it' };
    },
    // A verified secret-action request: its delivery job queued, or the reason none could be.
    secretAction(action) {
      try {
        if (action.path === '/v1/vault/secret-actions/run-bundles') {
          const job = queue(nativeAction, runBundlePayload(action, vault, core.now()));
          action.job_id = job.job_id;
        } else if (browserActionPaths.has(action.path) && isInAppAction(action)) {
          const job = queue(codexBrowser, browserPayload(action, vault, core.now()));
          action.job_id = job.job_id;
        } else if (browserActionPaths.has(action.path)) {
          const payload = browserPayload(action, vault, core.now());
          browserGrants.set(action.request_id, payload);
          grantWriteback(action.request_id, payload);
          action.browser_action_grant = { payload, expires_at_epoch_ms: payload.expires_at_epoch_ms };
        }
      } catch (error) {
        action.delivery_refused = error.message;
        refusals.push({ request_id: action.request_id, reason: error.message });
      }
    },
    machine({ method, path, body, entry }) {
      if (method === 'GET' && nextPaths.has(path)) {
        // This core never holds a request open: a poller paces itself and asks without waiting.
        if (entry.query?.timeout_ms !== '0') {
          entry.verdict = 'delivery_job_wait_refused';
          refusals.push({ route: 'next', reason: 'timeout_ms_not_zero' });
          return [400, { error: 'timeout_ms must be 0' }];
        }
        const kind = nextPaths.get(path);
        // A job whose expiry passed is not served any more: its agent hears that it expired.
        const queue = queues.get(kind);
        let job = null;
        if (!held.has(kind)) {
          while (queue.length > 0 && hasExpired(queue[0], core.now())) queue.shift();
          job = queue.shift() ?? null;
        }
        if (job) {
          served.set(job.job_id, job);
          servedKinds.set(job.job_id, kind);
          servedAt.set(job.job_id, core.now());
          // The machine cannot have a job it was never sent: it is served again, not lost.
          entry.undelivered = () => {
            served.delete(job.job_id);
            servedKinds.delete(job.job_id);
            servedAt.delete(job.job_id);
            queues.get(kind).unshift(job);
            entry.requeued = true;
          };
        }
        entry.verdict = job ? 'delivery_job_served' : 'no_delivery_job';
        return [200, { delivery_job: job }];
      }
      const result = method === 'POST' ? browserResultPath.exec(path) : null;
      if (result) {
        const reason = browserResultRefusal(result[1], body);
        if (reason) {
          entry.verdict = 'browser_result_refused';
          entry.reason = reason;
          return [400, { error: 'browser action result was refused' }];
        }
        browserResults.push({ request_id: result[1], body });
        entry.verdict = 'browser_result_recorded';
        return [200, { recorded: true }];
      }
      const match = method === 'POST' ? completionPath.exec(path) : null;
      if (!match) return null;
      const [status, reply] = completion(match[1], match[2], body, entry);
      entry.verdict = status === 200 ? `delivery_job_${match[2]}` : `delivery_job_${match[2]}_refused`;
      return [status, reply];
    },
    control(method, path, body) {
      if (method === 'POST' && path === '/_dev/delivery-jobs') {
        if (!queues.has(body.capability) || !body.payload || typeof body.payload !== 'object') {
          return [400, { error: 'a job needs a known capability and a payload' }];
        }
        return [200, { delivery_job: queue(body.capability, body.payload, body.expires_at_epoch_ms, body.job_id) }];
      }
      if (method === 'POST' && path === '/_dev/delivery-jobs/writeback-failures') {
        writebackFailures = Number.isInteger(body?.count) && body.count > 0 ? body.count : 0;
        return [200, { writeback_failures: writebackFailures }];
      }
      if (method === 'POST' && path === '/_dev/delivery-jobs/ack-answers') {
        const key = typeof body?.job_id === 'string' ? body.job_id : '*';
        const status = Number.isInteger(body?.status) && body.status >= 200 && body.status <= 599 ? body.status : null;
        if (body?.drop === true) ackAnswers.set(key, { drop: true });
        else if (status !== null) ackAnswers.set(key, { status });
        else ackAnswers.delete(key);
        return [200, { ack_answers: Object.fromEntries(ackAnswers) }];
      }
      if (method === 'POST' && path === '/_dev/delivery-jobs/expiry') {
        const job = jobsByID.get(body?.job_id);
        if (!job || served.has(job.job_id) || !Number.isInteger(body.expires_at_epoch_ms)) {
          return [400, { error: 'an expiry needs a job not served yet and an integer time' }];
        }
        job.expires_at_epoch_ms = body.expires_at_epoch_ms;
        return [200, { delivery_job: job }];
      }
      if (method === 'POST' && path === '/_dev/delivery-jobs/hold') {
        if (!queues.has(body?.capability)) return [400, { error: 'a hold needs a known capability' }];
        if (body.held === true) held.add(body.capability);
        else held.delete(body.capability);
        return [200, { held: [...held] }];
      }
      if (method === 'GET' && path === '/_dev/delivery-jobs') {
        return [200, {
          queued: Object.fromEntries([...queues].map(([name, jobs]) => [name, jobs])), served: [...served.values()],
          acknowledgements, writebacks, refusals, browser_results: browserResults,
        }];
      }
      return null;
    },
  };
}

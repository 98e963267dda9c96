// The development core's delivery jobs, driven by a machine played here with its own keys
// (ML-DSA-65 identity, ML-KEM-768 exact-use key): a secret action signed with a request proof is
// answered by one job of its kind whose payload echoes the proof and carries packages that open
// under the vault key wrapped to this machine; jobs are served once; a writeback is stored only
// under a revision proof this machine signed over the revision the core rebuilds.
import { spawn } from 'node:child_process';
import { createPublicKey, randomBytes, verify } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';
import { canonical, check, crashed, finish } from './check_kit.mjs';
import {
  hashOf, openPackage, packageReference, sealPackage, sha256Hex, unwrapVaultKey,
} from '../../tools/development-core/vault.mjs';

const corePath = join(dirname(fileURLToPath(import.meta.url)), '../../tools/development-core/core.mjs');
const utf8 = (text) => Buffer.from(text, 'utf8');
const seededMachineID = 'seeded_machine_check';
const tenant = 'tenant-check';

function startCore(stateDir) {
  const child = spawn(process.execPath, [corePath, '--state-dir', stateDir], { stdio: ['pipe', 'pipe', 'inherit'] });
  return new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const match = /listening on (\S+)/.exec(text);
      if (match) resolve({ child, url: match[1] });
    });
    child.on('exit', () => reject(new Error('the core ended before it listened')));
  });
}

const identity = ml_dsa65.keygen();
const exactUse = ml_kem768.keygen();
const fingerprint = sha256Hex(identity.publicKey);
const machineSign = (value) => Buffer.from(ml_dsa65.sign(utf8(canonical(value)), identity.secretKey)).toString('base64');

const stateDir = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'core-delivery-'));
let core;
try {
  core = await startCore(stateDir);
  const call = async (method, path, { body, headers = {} } = {}) => {
    const response = await fetch(core.url + path, {
      method, headers: { 'content-type': 'application/json', ...headers }, body: body === undefined ? undefined : JSON.stringify(body),
    });
    return { status: response.status, body: await response.json() };
  };
  // The control routes answer the token the core wrote into its state directory.
  const token = readFileSync(join(stateDir, 'control-token'), 'utf8').trim();
  const control = async (method, path, body) => (await call(method, path, { body, headers: { authorization: `Bearer ${token}` } })).body;

  await control('POST', '/_dev/machine', {
    seeded_machine_id: seededMachineID, machine_identity_public_key: Buffer.from(identity.publicKey).toString('base64'),
    audience: core.url, tenant_id: tenant, exact_use_key: { public_key: Buffer.from(exactUse.publicKey).toString('base64') },
    approved_profiles: [{ client_profile_id: 'profile_check', local_channel_actor_id: 'actor_check' }],
  });
  const vault = await control('GET', '/_dev/vault');
  await control('POST', '/_dev/vault/items', { item_id: 'item_db', value: 'db välue', item_revision: 4 });
  await control('POST', '/_dev/vault/items', {
    item_id: 'item_site', value: 'site välue', item_revision: 2, safe_metadata: { site: 'example.test' },
  });

  // A machine session.
  const tenantHeader = { 'x-corvane-tenant-id': tenant };
  const challenge = (await call('POST', '/v1/machine-seed/session-challenge', { body: { machine_seed_id: seededMachineID }, headers: tenantHeader })).body;
  const signature = Buffer.from(ml_dsa65.sign(utf8(challenge.message), identity.secretKey)).toString('base64');
  const session = (await call('POST', '/v1/machine-seed/session-exchange', {
    body: { machine_seed_id: seededMachineID, challenge_id: challenge.challenge.challenge_id, signature }, headers: tenantHeader,
  })).body;
  const machineHeaders = { ...tenantHeader, authorization: `Bearer ${session.access_token}` };

  // A secret action with its request proof; gives the proof and the core's reply.
  const secretAction = async (path, body) => {
    const issued = Date.now();
    const proof = {
      type: 'corvane.native_machine_request_proof.v1', version: 1, purpose: 'ordinary_request_admission',
      seeded_machine_id: seededMachineID, machine_key_fingerprint: fingerprint, audience: core.url, security_domain: tenant,
      requester_profile_id: 'profile_check', requester_actor_id: 'actor_check', profile_store_generation: 2,
      profile_store_sha256: 'b'.repeat(64), helper_session_epoch: 'f'.repeat(32), method: 'POST', path, query_string: '',
      body_sha256: hashOf(body), request_nonce: randomBytes(16).toString('hex'), issued_at_epoch_ms: issued,
      expires_at_epoch_ms: issued + 120000,
    };
    proof.machine_signature = { key_algorithm: 'ml_dsa_65_secure_enclave', key_fingerprint: fingerprint, signature: machineSign(proof) };
    const header = Buffer.from(canonical(proof), 'utf8').toString('base64url');
    const reply = await call('POST', path, { body, headers: { ...machineHeaders, 'x-corvane-native-machine-proof': header } });
    return { proof, reply };
  };
  const next = async (kind) => (await call('GET', `/v1/machine-seed/delivery-jobs/${kind}/next?timeout_ms=0`, { headers: machineHeaders })).body;

  // The sources of one package open to `value` under the vault key wrapped to this machine, under
  // a certificate and revision the authorizer signed.
  const authorizerKey = createPublicKey({
    key: Buffer.concat([Buffer.from('3059301306072a8648ce3d020106082a8648ce3d030107034200', 'hex'), Buffer.from(vault.signer_public_key, 'base64')]),
    format: 'der', type: 'spki',
  });
  const signedByAuthorizer = (value) => {
    const body = { ...value };
    delete body.signature;
    return verify('sha256', utf8(canonical(body)), { key: authorizerKey, dsaEncoding: 'der' }, Buffer.from(value.signature, 'base64'));
  };
  let vaultKey;
  const opensTo = (use, value) => {
    vaultKey = unwrapVaultKey(use.wrapped_vault_key, exactUse);
    return signedByAuthorizer(use.vault_key_certificate) && signedByAuthorizer(use.revision_proof) &&
      use.vault_key_certificate.holders[0].wrapped_vault_key_sha256 === hashOf(use.wrapped_vault_key) &&
      use.revision_proof.payload_hash === hashOf(use.revision_payload) && use.revision_proof_hash === hashOf(use.revision_proof) &&
      use.revision_payload.protected_packages[use.secret_package.field_name].package_hash === hashOf(use.secret_package) &&
      openPackage(vaultKey, vault.vault_key_epoch, use.secret_package).toString('utf8') === value;
  };

  // A run bundle.
  const runBody = {
    delivery_target_id: 'target_check', command: 'deploy', working_directory: '/srv', command_descriptor: { is_simple: true, argv: ['/bin/true'] },
    destination_context: { page_url: 'https://in-app.example' },
    bindings: [{ binding_name: 'db', selector: { item_id: 'item_db', field_name: 'password' }, env_var: 'DB_PASSWORD' }],
  };
  const run = await secretAction('/v1/vault/secret-actions/run-bundles', runBody);
  check('a run bundle is answered pending with its request id', run.reply.status === 202 && typeof run.reply.body.request_id === 'string');
  check('no in-app browser job comes of a run bundle', (await next('codex-browser')).delivery_job === null);
  const runJob = (await next('native-action')).delivery_job;
  check('the run bundle is served once', runJob !== null && (await next('native-action')).delivery_job === null);
  const payload = runJob.envelope.payload;
  check('the job is a native exact package payload expiring with its payload',
    runJob.envelope.kind === 'native_exact_package_payload' && runJob.expires_at_epoch_ms === payload.expires_at_epoch_ms &&
    payload.expires_at_epoch_ms > Date.now());
  check('the payload echoes the request proof and its digest',
    canonical(payload.native_machine_request_proof) === canonical(run.proof) &&
    payload.native_machine_request_proof_sha256 === hashOf(run.proof));
  check('the payload names the actor, request and destination',
    payload.local_channel_actor_profile_id === 'profile_check' && payload.local_channel_actor_id === 'actor_check' &&
    payload.request_id === run.reply.body.request_id && payload.destination_context_hash === hashOf(runBody.destination_context) &&
    payload.requester_runtime_digest === '' && payload.delivery_action === 'run_bundle');
  check('the payload repeats what the request asked to run',
    payload.command === 'deploy' && payload.delivery_target_id === 'target_check' && payload.working_directory === '/srv' &&
    canonical(payload.command_descriptor) === canonical(runBody.command_descriptor));
  const [binding] = payload.env_bindings;
  check('the binding names its item at its revision', payload.env_bindings.length === 1 && binding.binding_name === 'db' &&
    binding.item_id === 'item_db' && binding.field_name === 'password' && binding.env_var === 'DB_PASSWORD' &&
    binding.required === true && binding.item_revision === 4);
  check('the binding package opens to the vault value under a signed certificate and revision', opensTo(binding, 'db välue'));

  // A login for a site the vault holds an item of, and a request for an item it does not.
  const login = await secretAction('/v1/vault/secret-actions/browser-password', {
    action: 'login', browser_context: { driver: 'codex_in_app_browser', top_level_origin: 'https://login.example.test' },
  });
  const loginJob = (await next('codex-browser')).delivery_job;
  check('a login becomes an in-app browser job with the site item attached', loginJob !== null &&
    loginJob.envelope.payload.browser_action === 'login' && loginJob.envelope.payload.item_id === 'item_site' &&
    loginJob.envelope.payload.request_id === login.reply.body.request_id && opensTo(loginJob.envelope.payload, 'site välue'));
  await secretAction('/v1/vault/secret-actions/browser-password', {
    action: 'login', browser_context: { top_level_origin: 'https://elsewhere.example' },
  });
  check('a login no item answers queues nothing and says why', (await next('codex-browser')).delivery_job === null &&
    (await control('GET', '/_dev/delivery-jobs')).refusals.length === 1);

  // A login at a form a browser worker reported: granted in the answer itself, nothing queued.
  const workerDestination = {
    target_kind: 'browser_profile', browser_channel_id: 'channel_check', form_session_id: 'form_check', frame_id: 0,
    frame_origin: 'https://login.example.test', frame_url: 'https://login.example.test/in',
    page_url: 'https://login.example.test/in', tab_id: 3, top_level_origin: 'https://login.example.test', window_id: 1,
  };
  const workerLogin = await secretAction('/v1/vault/secret-actions/browser-password', {
    action: 'login', browser_context: { top_level_origin: 'https://login.example.test' }, destination_context: workerDestination,
  });
  const workerRequestID = workerLogin.reply.body.request_id;
  const grant = workerLogin.reply.body.browser_action_grant;
  check('a login at a worker\'s form is granted in the answer, echoing the request and its destination',
    grant !== undefined && grant.payload.request_id === workerRequestID &&
    grant.expires_at_epoch_ms === grant.payload.expires_at_epoch_ms &&
    canonical(grant.payload.native_machine_request_proof) === canonical(workerLogin.proof) &&
    grant.payload.destination_context_hash === hashOf(workerDestination) && grant.payload.target_metadata === undefined &&
    grant.payload.browser_action === 'login' && opensTo(grant.payload, 'site välue'));
  check('no job is queued for a worker\'s action', (await next('codex-browser')).delivery_job === null);
  const result = async (requestID, body) => (await call('POST', `/v1/machine-seed/browser-actions/${requestID}/result`,
    { body, headers: machineHeaders })).status;
  const seven = {
    stage: 'delivered', reason_code: null, browser_action: 'login', runner_status: { status: 'filled' },
    password_cleared: true, bot_check: null, login_rejected: null,
  };
  check('the result of a granted action is recorded', await result(workerRequestID, seven) === 200 &&
    (await control('GET', '/_dev/delivery-jobs')).browser_results.length === 1);
  check('a result with another key set, an unknown stage, a fact of another type or for an action not granted is refused',
    await result(workerRequestID, { ...seven, same_document: true }) === 400 &&
    await result(workerRequestID, { ...seven, stage: 'filled' }) === 400 &&
    await result(workerRequestID, { ...seven, bot_check: 'yes' }) === 400 &&
    await result(login.reply.body.request_id, seven) === 400);

  await secretAction('/v1/vault/secret-actions/browser-password', {
    action: 'create_password', browser_context: { driver: 'codex_in_app_browser', top_level_origin: 'https://example.test' },
  });
  const generatedJob = (await next('codex-browser')).delivery_job;
  const generated = generatedJob?.envelope.payload;
  const plan = generated?.writeback_plan;
  check('a generated password is planned as the site item\'s next revision under the machine\'s wrap',
    generated?.browser_action === 'generate_password' && generated.secret_package === undefined &&
    plan.item_id === 'item_site' && plan.item_revision === 3 && plan.operation === 'update' &&
    plan.vault_key_epoch === vault.vault_key_epoch && signedByAuthorizer(plan.vault_key_certificate) &&
    unwrapVaultKey(plan.wrapped_vault_key, exactUse).equals(vaultKey));
  await secretAction('/v1/vault/secret-actions/browser-capture-secret', {
    browser_context: { driver: 'codex_in_app_browser', top_level_origin: 'https://new.example' },
  });
  const captured = (await next('codex-browser')).delivery_job?.envelope.payload;
  check('a captured secret is planned as a new item of its site', captured?.browser_action === 'capture_secret' &&
    captured.writeback_plan.operation === 'create' && captured.writeback_plan.item_revision === 1 &&
    captured.safe_metadata.site === 'new.example');

  // A written-back value for the generated password's job, under a revision this machine signs.
  const writeback = (jobID, changeProof = () => {}, path = null) => {
    const pkg = sealPackage({
      vaultID: vault.vault_id, epoch: vault.vault_key_epoch, vaultKey, packageID: `macpkg_${randomBytes(16).toString('hex')}`,
      itemID: 'item_site', fieldName: 'password', itemRevision: 3, value: 'new site välue',
    });
    const issued = Date.now();
    const nonce = `pirp_${randomBytes(16).toString('hex')}`;
    const sourceID = `native_actuator:${generated.request_id}`;
    const writer = { writer_kind: 'requester_machine', writer_id: seededMachineID, key_id: fingerprint.slice(0, 16), key_fingerprint: fingerprint, key_algorithm: 'ml_dsa_65_secure_enclave' };
    const revisionPayload = {
      type: 'corvane.protected_item_revision_payload.v1', version: 1, vault_id: vault.vault_id, vault_key_epoch: vault.vault_key_epoch,
      item_id: 'item_site', operation: 'update', revision: 3, previous_revision_proof_hash: null, kind: generated.kind,
      title: generated.title, safe_metadata: generated.safe_metadata, protected_field_names: ['password'], protected_packages: { password: packageReference(pkg, vault.vault_key_epoch) },
      authority_field_commitments: {}, writer, issued_at_epoch_ms: issued, nonce, source_id: sourceID,
    };
    const proof = {
      type: 'corvane.protected_item_revision_proof.v1', version: 1, trust_source: 'local_requester', item_id: 'item_site',
      item_revision: 3, operation: 'update', previous_revision_proof_hash: null, writer_kind: 'requester_machine',
      writer_id: seededMachineID, writer_key_id: writer.key_id, writer_key_fingerprint: fingerprint,
      writer_key_algorithm: 'ml_dsa_65_secure_enclave', payload_hash: hashOf(revisionPayload), issued_at_epoch_ms: issued,
      nonce, source_id: sourceID,
    };
    proof.signature = machineSign(proof);
    changeProof(proof);
    const body = {
      request_id: generated.request_id, browser_action: 'generate_password', item_id: 'item_site', kind: generated.kind,
      title: generated.title, safe_metadata: generated.safe_metadata, field_name: 'password', protected_packages: { password: pkg }, authority_fields: {},
      browser_context: {}, item_revision: 3, previous_revision_proof_hash: null, revision_proof: proof,
    };
    return call('POST', path ?? `/v1/machine-seed/delivery-jobs/${jobID}/writeback`, { body, headers: machineHeaders });
  };
  const changed = await writeback(generatedJob.job_id, (proof) => { proof.item_revision = 5; });
  const resigned = await writeback(generatedJob.job_id, (proof) => {
    proof.payload_hash = 'a'.repeat(64);
    const body = { ...proof };
    delete body.signature;
    proof.signature = machineSign(body);
  });
  const stored = await writeback(generatedJob.job_id);
  const jobs = await control('GET', '/_dev/delivery-jobs');
  check('a revision proof changed after signing is refused', changed.status === 400 && jobs.writebacks[0].reason === 'revision_proof_signature');
  check('a proof over another revision payload is refused', resigned.status === 400 && jobs.writebacks[1].reason === 'writeback_payload_hash');
  check('a writeback signed by this machine is stored and its package opened',
    stored.status === 200 && jobs.writebacks[2].value_sha256 === sha256Hex(utf8('new site välue')));
  const items = (await control('GET', '/_dev/vault/items')).items;
  check('the item moves to the written revision', items.find((item) => item.item_id === 'item_site').item_revision === 3);
  check('a writeback for a job never served is refused', (await writeback('job_unknown')).status === 404);
  const unplanned = await writeback(loginJob.job_id);
  check('a writeback for a job that planned none is refused', unplanned.status === 400 &&
    (await control('GET', '/_dev/delivery-jobs')).writebacks[3].reason === 'writeback_not_planned');
  await secretAction('/v1/vault/secret-actions/browser-password', {
    action: 'login', browser_context: { driver: 'codex_in_app_browser', top_level_origin: 'https://login.example.test' },
  });
  const reread = (await next('codex-browser')).delivery_job?.envelope.payload;
  check('a later read of the item gives the written value at its revision',
    reread?.item_revision === 3 && opensTo(reread, 'new site välue'));

  // The browser channel's writeback route, for a browser job the core granted with the same plan.
  const browserJob = await control('POST', '/_dev/browser-actions/jobs', { payload: generated });
  const browserPath = `/v1/machine-seed/browser-actions/${browserJob.job_id}/writeback`;
  const browserChanged = await writeback(null, (proof) => { proof.nonce = 'pirp_changed'; }, browserPath);
  const browserStored = await writeback(null, () => {}, browserPath);
  const browserWritebacks = (await control('GET', '/_dev/browser-actions/jobs')).writebacks;
  check('the browser writeback route refuses a proof changed after signing and stores a signed one',
    browserChanged.status === 400 && browserWritebacks[0].reason === 'revision_proof_signature' &&
    browserStored.status === 200 && browserWritebacks[1].value_sha256 === sha256Hex(utf8('new site välue')));
  check('a browser writeback for a job the core never granted is refused',
    (await writeback(null, () => {}, '/v1/machine-seed/browser-actions/job_unknown/writeback')).status === 404);
  const journaled = (await control('GET', '/_dev/journal')).entries.filter((entry) => entry.path === browserPath);
  check('the journal records each browser writeback with its outcome', journaled.length === 2 &&
    journaled[1].verdict === 'browser_writeback_stored' && typeof journaled[1].writeback.value_sha256 === 'string');

  const ack = await call('POST', `/v1/machine-seed/delivery-jobs/${runJob.job_id}/ack`, {
    body: { status: 'inject_delivered', message: null, details: { exit_code: 0 } }, headers: machineHeaders,
  });
  const acknowledged = (await control('GET', '/_dev/delivery-jobs')).acknowledgements;
  check('an acknowledgement is recorded', ack.status === 200 && acknowledged.length === 1 && acknowledged[0].job_id === runJob.job_id &&
    acknowledged[0].body.status === 'inject_delivered');
  const ackOf = (jobID, body) => call('POST', `/v1/machine-seed/delivery-jobs/${jobID}/ack`, { body, headers: machineHeaders });
  check('a job is acknowledged once', (await ackOf(runJob.job_id, { status: 'inject_failed', message: null, details: {} })).status === 409);
  const loginAck = { status: 'inject_delivered', message: null, details: { secret_returned: false } };
  const malformed = [
    { ...loginAck, status: 'delivered' }, { ...loginAck, message: 'done' }, { ...loginAck, details: [] },
    { status: loginAck.status, details: loginAck.details }, { ...loginAck, secret: 'x' },
  ];
  let refusedAll = true;
  for (const body of malformed) refusedAll &&= (await ackOf(loginJob.job_id, body)).status === 400;
  check('an acknowledgement is exactly its status, a null message and its details', refusedAll &&
    (await control('GET', '/_dev/delivery-jobs')).acknowledgements.length === 1);
  check('a run-bundle job writes nothing back',
    (await call('POST', `/v1/machine-seed/delivery-jobs/${runJob.job_id}/writeback`, { body: {}, headers: machineHeaders })).status === 400);
  await control('POST', '/_dev/delivery-jobs/writeback-failures', { count: 1 });
  const unavailable = await writeback(generatedJob.job_id);
  check('a writeback the core cannot take now is answered 503', unavailable.status === 503);
  check('a second, different writeback of a job is refused', (await writeback(generatedJob.job_id)).status === 409);
  check('the job is acknowledged after its writeback', (await ackOf(generatedJob.job_id, loginAck)).status === 200);
  check('no writeback follows the acknowledgement', (await writeback(generatedJob.job_id)).status === 409);
  const waiting = await call('GET', '/v1/machine-seed/delivery-jobs/native-action/next?timeout_ms=30000', { headers: machineHeaders });
  check('a next-job request that would wait is refused', waiting.status === 400);
  const unauthenticated = await call('GET', '/v1/machine-seed/delivery-jobs/native-action/next?timeout_ms=0', { headers: tenantHeader });
  check('jobs are served only within a machine session', unauthenticated.status === 401);
} catch (error) {
  crashed(error);
} finally {
  core?.child.stdin.end();
  rmSync(stateDir, { recursive: true, force: true });
}

finish();

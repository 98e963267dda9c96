// The development core as its own tests meet it: a child process over a fresh state directory, its
// control routes reached with the token it wrote there, and a machine played here with its own
// ML-DSA-65 identity key: a session, request proofs and connect bodies signed as the actuator signs
// them.
import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
import { canonical, parse, stringify } from '../canonical_json.mjs';
import { sha256Hex } from '../wire.mjs';

const corePath = join(dirname(fileURLToPath(import.meta.url)), '..', 'core.mjs');
const utf8 = (text) => Buffer.from(text, 'utf8');

export const seededMachineID = 'seeded-machine-test';
export const tenant = 'tenant-test';
export const profile = 'profile-test';
export const actor = 'actor-test';

// `stateDir`: the directory of a core stopped with `keepState`, to start it again.
export async function startCore({ forTests = true, stateDir = mkdtempSync(join(process.env.TMPDIR || tmpdir(), 'development-core-test-')) } = {}) {
  const child = spawn(process.execPath, [corePath, '--state-dir', stateDir, ...(forTests ? ['--for-tests'] : [])],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const url = await new Promise((resolve, reject) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      const match = /listening on (\S+)/.exec(text);
      if (match) resolve(match[1]);
    });
    child.on('exit', () => reject(new Error('the core ended before it listened')));
  });
  const token = readFileSync(join(stateDir, 'control-token'), 'utf8').trim();
  const call = async (method, path, { body, raw, headers = {} } = {}) => {
    const text = raw ?? (body === undefined ? undefined : stringify(body));
    const response = await fetch(url + path, { method, headers: { 'content-type': 'application/json', ...headers }, body: text });
    const replyText = await response.text();
    return { status: response.status, body: replyText === '' ? null : parse(replyText) };
  };
  const control = async (method, path, body) => {
    const reply = await call(method, path, { body, headers: { authorization: `Bearer ${token}` } });
    if (reply.status !== 200) throw new Error(`${method} ${path}: ${reply.status} ${stringify(reply.body)}`);
    return reply.body;
  };
  return {
    url, stateDir, token, call, control,
    async stop({ keepState = false } = {}) {
      child.stdin.end();
      await new Promise((resolve) => { if (child.exitCode !== null) resolve(); else child.on('exit', resolve); });
      if (!keepState) rmSync(stateDir, { recursive: true, force: true });
    },
  };
}

// A machine the core enrolls, with an open session: `headers` for machine routes. `identity`: the
// identity key of a machine met before (another core's over the same state directory).
export async function enrolledMachine(core, { approvedProfiles = [{ client_profile_id: profile, local_channel_actor_id: actor }],
  identity = ml_dsa65.keygen() } = {}) {
  const publicKeyText = Buffer.from(identity.publicKey).toString('base64');
  const fingerprint = sha256Hex(identity.publicKey);
  await core.control('POST', '/_dev/machine', {
    seeded_machine_id: seededMachineID, machine_identity_public_key: publicKeyText, audience: core.url, tenant_id: tenant,
    approved_profiles: approvedProfiles,
  });
  const sign = (bytes) => Buffer.from(ml_dsa65.sign(bytes, identity.secretKey)).toString('base64');
  const tenantHeader = { 'x-corvane-tenant-id': tenant };
  const challenge = (await core.call('POST', '/v1/machine-seed/session-challenge',
    { body: { machine_seed_id: seededMachineID }, headers: tenantHeader })).body;
  const session = (await core.call('POST', '/v1/machine-seed/session-exchange', {
    body: { machine_seed_id: seededMachineID, challenge_id: challenge.challenge.challenge_id, signature: sign(utf8(challenge.message)) },
    headers: tenantHeader,
  })).body;
  const headers = { ...tenantHeader, authorization: `Bearer ${session.access_token}` };

  // The request proof header of one agent request, with `change` applied to the proof before it
  // is signed.
  const proofHeader = (method, path, bodyText, change = {}) => {
    const issued = Date.now();
    const proof = {
      type: 'corvane.native_machine_request_proof.v1', version: 1, purpose: 'ordinary_request_admission',
      seeded_machine_id: seededMachineID, machine_key_fingerprint: fingerprint, audience: core.url, security_domain: tenant,
      requester_profile_id: profile, requester_actor_id: actor, profile_store_generation: 2,
      profile_store_sha256: 'b'.repeat(64), helper_session_epoch: 'f'.repeat(32), method, path, query_string: '',
      body_sha256: sha256Hex(bodyText === undefined ? Buffer.alloc(0) : utf8(canonical(parse(bodyText)))),
      request_nonce: randomBytes(16).toString('hex'), issued_at_epoch_ms: issued, expires_at_epoch_ms: issued + 120000,
      ...change,
    };
    proof.machine_signature = { key_algorithm: 'ml_dsa_65_secure_enclave', key_fingerprint: fingerprint, signature: sign(utf8(canonical(proof))) };
    return Buffer.from(canonical(proof), 'utf8').toString('base64url');
  };
  // One agent request whose body is the JSON text `bodyText`.
  const agentRequest = (method, path, bodyText, change) => core.call(method, path, {
    raw: bodyText, headers: { ...headers, 'x-corvane-native-machine-proof': proofHeader(method, path, bodyText, change) },
  });

  // A connect body as the actuator writes it, for `profileId`; `change` alters the body after the
  // registration is signed, `registrationChange` the registration before, `signatureText` the
  // signature's text.
  const connectBody = ({ profileId = profile, browser = false, registrationChange = {}, change = () => {},
    signatureText = (text) => text } = {}) => {
    const guard = { stable_executable_realpath: '/usr/bin/agent', requester_profile_id: profileId, platform: 'macos' };
    const registration = {
      type: 'corvane.local_channel_registration.v1', version: 1, seeded_machine_id: seededMachineID,
      machine_key_fingerprint: fingerprint, local_channel_actor_profile_id: profileId, requested_display_name: 'Agent',
      requested_app_identifier: '', requested_platform: 'macos', requested_executable_path: '/usr/bin/agent',
      requested_code_signing_identity: '', issued_at_epoch_ms: Date.now(), nonce: randomBytes(16).toString('hex'),
      ...registrationChange,
    };
    const metadata = {
      native_caller_guard: guard, native_core_base_url: core.url,
      local_channel_registration_proof: {
        ...registration, signature_algorithm: 'ml_dsa_65_secure_enclave',
        signature: signatureText(sign(utf8(canonical(registration)))),
      },
    };
    if (browser) metadata.native_browser_binding = { browser_install_identity: 'install-test' };
    const body = {
      client_profile_id: profileId, requested_display_name: 'Agent', requested_note: null, requested_profile: null,
      requested_tags: [], requested_metadata: metadata, requested_app_identifier: '', requested_platform: 'macos',
      requested_executable_path: '/usr/bin/agent', requested_code_signing_identity: '', client_public_key: publicKeyText,
      key_algorithm: 'ml_dsa_65_secure_enclave', key_id: fingerprint.slice(0, 16), request_enrollment: true,
      display_metadata_refresh_only: false,
    };
    change(body);
    return body;
  };
  const connect = (body) => core.call('POST', '/v1/machine-seed/requester-apps/connect', { body, headers });

  return { headers, proofHeader, agentRequest, connectBody, connect, publicKeyText, fingerprint, identity };
}

// The last journal entry of a path.
export async function lastEntry(core, path) {
  const { entries } = await core.control('GET', '/_dev/journal');
  return entries.filter((entry) => entry.path === path).at(-1);
}

// The test extension's service worker: the browser side of the browser worker's message table.
// It connects to the native-messaging host, says hello, reports the login form of the page the
// test opened as the channel's browser context, then parks for the next protected browser action,
// fills the form with what the action carries and reports the result.
//
// What happened is kept in globalThis.corvaneTestState for the test, which reads it through
// DevTools. The state never holds a secret value: a delivered action is recorded without its
// password.

const hostName = 'com.corvane.browser_host';
const channelID = 'chromium-end-to-end';
const loginPageURLPrefix = 'http://127.0.0.1:';

const state = {
  hello: null,
  context: null,
  idleAnswers: 0,
  actions: [],
  completions: [],
  failures: [],
  disconnected: null,
};
globalThis.corvaneTestState = state;

const port = chrome.runtime.connectNative(hostName);
port.onDisconnect.addListener(() => {
  state.disconnected = chrome.runtime.lastError ? chrome.runtime.lastError.message : 'closed';
});

function park() {
  port.postMessage({ type: 'execute_next', browser_channel_id: channelID });
}

// The one tab showing the test's login page, once it has loaded.
function loginTab() {
  return new Promise((resolve) => {
    const find = async () => {
      const tabs = await chrome.tabs.query({});
      return tabs.find((tab) => tab.status === 'complete' && tab.url && tab.url.startsWith(loginPageURLPrefix));
    };
    const listener = async () => {
      const tab = await find();
      if (tab) {
        chrome.tabs.onUpdated.removeListener(listener);
        resolve(tab);
      }
    };
    chrome.tabs.onUpdated.addListener(listener);
    listener();
  });
}

// The login form of the tab as a browser context of the channel.
async function reportLoginContext() {
  const tab = await loginTab();
  const [probe] = await chrome.scripting.executeScript({
    target: { tabId: tab.id, frameIds: [0] },
    func: () => {
      const form = document.querySelector('form');
      return { formID: form ? form.id : '', password: Boolean(document.querySelector('input[type=password]')) };
    },
  });
  const origin = new URL(tab.url).origin;
  const context = {
    type: 'context.upsert',
    browser_channel_id: channelID,
    extension_version: chrome.runtime.getManifest().version,
    tab_id: tab.id,
    window_id: tab.windowId,
    frame_id: 0,
    page_url: tab.url,
    frame_url: tab.url,
    top_level_origin: origin,
    frame_origin: origin,
    form_session_id: probe.result.formID,
    field_summary: { loginCandidateAvailable: probe.result.password, eligibleActions: ['login'] },
    last_seen_at_epoch_ms: Date.now(),
  };
  state.context = { tab_id: tab.id, page_url: tab.url, form_session_id: context.form_session_id };
  port.postMessage(context);
}

// Fills the delivered action's fields in the tab its destination names.
async function fill(action) {
  const destination = action.destination_context || {};
  await chrome.scripting.executeScript({
    target: { tabId: destination.tab_id, frameIds: [destination.frame_id || 0] },
    args: [action.username_value, action.current_password_value],
    func: (username, password) => {
      const set = (field, value) => {
        if (!field || typeof value !== 'string') return;
        field.value = value;
        field.dispatchEvent(new Event('input', { bubbles: true }));
        field.dispatchEvent(new Event('change', { bubbles: true }));
      };
      set(document.querySelector('input[autocomplete=username]'), username);
      set(document.querySelector('input[type=password]'), password);
    },
  });
}

port.onMessage.addListener(async (message) => {
  switch (message.type) {
    case 'hello_ack':
    case 'hello_enrollment_required':
      state.hello = message;
      if (message.type === 'hello_ack') await reportLoginContext();
      break;
    case 'context_ack':
    case 'context_nack':
      state.context = { ...state.context, reply: message };
      if (message.type === 'context_ack') park();
      break;
    case 'actuator_idle':
      state.idleAnswers += 1;
      park();
      break;
    case 'browser_secret_action': {
      const { current_password_value: secret, ...recorded } = message;
      state.actions.push({ ...recorded, carried_password: typeof secret === 'string' && secret.length > 0 });
      let status = 'filled';
      try {
        await fill(message);
      } catch (error) {
        status = 'failed';
        state.failures.push({ fill_error: String(error) });
      }
      port.postMessage({ type: 'fill_result', action_id: message.action_id, status });
      // What the page showed after the fill: it stayed on the same document, nothing was cleared
      // and no rejection appeared.
      if (status === 'filled') {
        port.postMessage({
          type: 'fill_observations',
          action_id: message.action_id,
          observations: { password_cleared: false, login_rejected: false, same_document: true },
        });
      }
      break;
    }
    case 'actuator_complete':
      state.completions.push(message);
      park();
      break;
    default:
      state.failures.push(message);
  }
});

port.postMessage({ type: 'hello', browser_channel_id: channelID, extension_version: chrome.runtime.getManifest().version });

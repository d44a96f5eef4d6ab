// Step 3 and the action bar: saving the analysis machine, registering, and moving to the tray.
import { invoke } from './bridge.js';
import { h, fill } from './dom.js';
import { showToast, mountToast } from './toast.js';
import { state } from './state.js';

let saving = false;
let saveButton = null;

export function mountActionBar(el) {
  const slot = h('div', { class: 'toast-slot' });
  saveButton = h('button', { type: 'button', class: 'btn primary', onclick: saveAndRegister }, 'Save and Register');
  fill(el, h('div', { class: 'action-row' }, slot,
    h('button', { type: 'button', class: 'btn outline', onclick: moveToTray }, 'Move to tray'), saveButton));
  mountToast(slot);
}

function setSaving(on) {
  saving = on;
  saveButton.disabled = on;
  saveButton.textContent = on ? 'Saving…' : 'Save and Register';
}

async function moveToTray() {
  try {
    await invoke('move_to_tray');
  } catch (e) {
    showToast('err', `Failed: ${e}`);
  }
}

// The port as the user left it: "" is 0, anything unreadable is no number.
function portNumber(value) {
  const text = String(value).trim();
  if (text === '') return 0;
  const n = Number(text);
  return Number.isNaN(n) ? null : n;
}

// What a failed connection test names as its cause, for the user.
const CAUSES = {
  unreachable: 'the machine cannot be reached',
  refused: 'the machine refused the connection',
  'host key': 'the host key does not match the one recorded',
  authentication: 'the login was not accepted',
};

export function failureText(tested) {
  const cause = CAUSES[tested.cause] ?? 'the command could not run';
  return tested.error ? `${cause} (${tested.error}).` : `${cause}.`;
}

// Runs `true` on the machine through the program's SSH layer: {ok} or {ok: false, cause, error}.
async function testConnection(config) {
  saveButton.textContent = 'Testing connection…';
  try {
    const answer = await invoke('test_ssh_connection', { config });
    return answer && typeof answer === 'object' ? answer : { ok: false, cause: 'failed', error: '' };
  } catch (e) {
    return { ok: false, cause: 'failed', error: String(e) };
  } finally {
    saveButton.textContent = 'Saving…';
  }
}

export async function saveAndRegister() {
  if (saving) return;
  setSaving(true);
  try {
    const c = state.conn;
    const p = portNumber(c.port);
    const valid = Number.isInteger(p) && p >= 1 && p <= 65535;
    if (c.connection_type !== 'cloud') {
      if (!String(c.host).trim() || !String(c.user).trim()) return showToast('err', 'SSH host and user are required.');
      if (!valid) return showToast('err', 'SSH port must be a number between 1 and 65535.');
    }
    const config = { ...c, port: valid ? p : 22 };
    // An SSH server is tried first; the settings are saved whatever the test says.
    const tested = c.connection_type === 'cloud' ? null : await testConnection(config);
    try {
      await invoke('save_ssh_config', { config });
      await invoke('register_mcp');
      const note = state.githubUser ? '' : ' GitHub is not connected — you can run public pipelines but cannot upload your own.';
      const rest = `${note} Restart your AI app, then click Move to tray to keep Brindlex running.`;
      if (!tested) showToast('ok', `Saved.${rest}`);
      else if (tested.ok) showToast('ok', `Saved. The connection test passed.${rest}`);
      else showToast('err', `Saved, but the connection test failed: ${failureText(tested)}`);
    } catch (e) {
      showToast('err', `Failed: ${e}`);
    }
  } finally {
    setSaving(false);
  }
}

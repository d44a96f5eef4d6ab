// The setup page: builds the frame, runs the load sequence and wires the top bar's dialogs.
import { invoke, listen } from './bridge.js';
import { byId, fill } from './dom.js';
import { showToast } from './toast.js';
import { state, SECRET_MASK } from './state.js';
import { mountMachine, render as renderMachine, guideLink, refreshMachine } from './machine.js';
import { mountGithub, setUser, onLoginComplete, onLoginError } from './github.js';
import { mountActionBar } from './actions.js';
import { openAdvanced } from './advanced.js';
import { openPlugins } from './plugins.js';

const dialogs = byId('dialogs');

function dialogButton(id, flag, open) {
  byId(id).addEventListener('click', async () => {
    if (state.view[flag]) return;
    state.view[flag] = true;
    let d = null;
    const onclose = () => {
      state.view[flag] = false;
      d?.close();
    };
    d = await open(dialogs, { showToast, onclose });
    if (!state.view[flag]) d.close();
  });
}

async function loadSequence() {
  try {
    state.conn = await invoke('get_ssh_config');
  } catch { /* defaults stay */ }
  renderMachine();
  try {
    const cfg = await invoke('aws_get_config');
    const a = state.aws;
    if (cfg.region) a.region = cfg.region;
    a.bucket = cfg.bucket ?? '';
    a.userName = cfg.user_name ?? '';
    a.accessKey = cfg.access_key ?? '';
    a.hasCredentials = cfg.has_credentials === true;
    if (a.hasCredentials) {
      a.secret = SECRET_MASK;
      renderMachine();
      try { a.accountId = await invoke('aws_reverify'); } catch { a.accountId = null; }
    }
  } catch { /* nothing saved */ }
  renderMachine();
  await refreshMachine();
  renderMachine();
  try {
    const user = await invoke('get_github_username');
    if (typeof user === 'string' && user !== '') setUser(user);
  } catch { /* not signed in */ }
  try { await listen('github-login-complete', onLoginComplete); } catch { /* no events */ }
  try { await listen('github-login-error', onLoginError); } catch { /* no events */ }
}

fill(byId('guide-link'), guideLink());
mountMachine(byId('machine'), dialogs);
mountGithub(byId('github'));
mountActionBar(byId('action-bar'));
dialogButton('open-advanced', 'advanced', openAdvanced);
dialogButton('open-plugins', 'plugins', openPlugins);
document.body.dataset.ready = 'true';
loadSequence().finally(() => { document.body.dataset.loaded = 'true'; });

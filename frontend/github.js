// Step 2, the GitHub connection: device sign-in, sign-out, and where uploads go.
import { invoke, openUrl } from './bridge.js';
import { h, b, fill } from './dom.js';
import { showToast } from './toast.js';
import { state } from './state.js';
import { GITHUB_HOST } from './config.js';

const gh = {
  starting: false, userCode: '', verification: '', repo: '', repoSaving: false, perPipeline: false,
  perPipelineSaving: false, timer: null,
};
let root = null;

export async function mountGithub(el) {
  root = el;
  render();
  try { gh.repo = (await invoke('get_github_repo')) ?? ''; } catch { /* stays empty */ }
  try { gh.perPipeline = (await invoke('get_per_pipeline_repo')) === true; } catch { /* stays off */ }
  render();
}

// The GitHub user name became known (load, event or poll).
export function setUser(user) {
  state.githubUser = user;
  gh.starting = false;
  gh.userCode = '';
  gh.verification = '';
  syncTimer();
  render();
}

function syncTimer() {
  if (gh.userCode && !gh.timer) {
    gh.timer = setInterval(async () => {
      try {
        const user = await invoke('get_github_username');
        if (typeof user === 'string' && user !== '' && gh.userCode) {
          setUser(user);
          showToast('ok', `GitHub connected as ${user}`);
        }
      } catch { /* the next poll tries again */ }
    }, 3000);
  } else if (!gh.userCode && gh.timer) {
    clearInterval(gh.timer);
    gh.timer = null;
  }
}

export function onLoginComplete(payload) {
  if (typeof payload === 'string' && payload !== '') {
    setUser(payload);
    showToast('ok', `GitHub connected as ${payload}`);
  }
}

export function onLoginError(message) {
  showToast('err', `GitHub login failed: ${message}`);
}

async function connect() {
  gh.starting = true;
  render();
  try {
    const flow = await invoke('start_github_login');
    gh.userCode = flow.user_code;
    gh.verification = flow.verification_uri;
    syncTimer();
    render();
    openUrl(gh.verification).catch(() => {});
  } catch (e) {
    showToast('err', `GitHub login failed: ${e}`);
    gh.starting = false;
    render();
  }
}

async function disconnect() {
  try {
    await invoke('clear_github_token');
    state.githubUser = null;
    gh.userCode = '';
    gh.verification = '';
    gh.starting = false;
    syncTimer();
    showToast('ok', 'Disconnected from GitHub.');
    render();
  } catch (e) {
    showToast('err', `Failed: ${e}`);
  }
}

async function setPerPipeline(value, box) {
  gh.perPipelineSaving = true;
  box.disabled = true;
  try {
    await invoke('set_per_pipeline_repo', { value });
    gh.perPipeline = value;
    showToast('ok', value ? 'Switched to per-pipeline repository mode.' : 'Switched to single repository mode.');
  } catch (e) {
    showToast('err', String(e));
  } finally {
    gh.perPipelineSaving = false;
    render();
  }
}

async function saveRepo() {
  gh.repoSaving = true;
  render();
  try {
    await invoke('set_github_repo', { repo: gh.repo });
    showToast('ok', 'Repository name saved.');
  } catch (e) {
    showToast('err', String(e));
  } finally {
    gh.repoSaving = false;
    render();
  }
}

function render() {
  if (!root) return;
  const user = state.githubUser;
  if (user) {
    const box = h('input', { type: 'checkbox', checked: gh.perPipeline, disabled: gh.perPipelineSaving });
    box.addEventListener('change', () => setPerPipeline(box.checked, box));
    fill(root,
      h('div', { class: 'gh-user' },
        h('span', {}, h('span', { class: 'accent' }, '✓'), ' Connected as ', b(user)),
        h('button', { type: 'button', class: 'linkish', onclick: disconnect }, 'Disconnect')),
      h('hr'),
      h('label', { class: 'check' }, box, ' Create a separate repository per pipeline'),
      gh.perPipeline
        ? h('p', { class: 'hint' }, 'The AI will ask you for a repository name each time you upload a pipeline.')
        : [h('p', { class: 'hint' }, 'Pipelines you upload will go to here. Change this if you want a different repository name.'),
          h('div', { class: 'repo-row' },
            h('span', { class: 'muted' }, `${GITHUB_HOST}/${user}/`),
            h('input', { type: 'text', placeholder: 'brindlex-hub', value: gh.repo, oninput: (e) => { gh.repo = e.target.value; } }),
            h('button', { type: 'button', class: 'btn outline small', disabled: gh.repoSaving, onclick: saveRepo },
              gh.repoSaving ? 'Saving…' : 'Save'))]);
  } else if (gh.userCode) {
    fill(root,
      h('p', {}, 'Open ', h('a', { href: gh.verification, class: 'link', onclick: (e) => {
        e.preventDefault();
        openUrl(gh.verification).catch(() => {});
      } }, gh.verification), ' and enter:'),
      h('div', { class: 'user-code' }, gh.userCode),
      h('p', { class: 'waiting' }, 'Waiting for you to authorize…'));
  } else {
    fill(root, h('button', { type: 'button', class: 'btn primary', disabled: gh.starting, onclick: connect },
      gh.starting ? 'Starting…' : 'Connect GitHub'));
  }
}

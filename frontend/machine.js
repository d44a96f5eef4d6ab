// Step 1, the analysis machine: an SSH server, or the AWS account, VM and bucket.
import { invoke, openUrl } from './bridge.js';
import { h, b, fill } from './dom.js';
import { copyText, openDialog } from './widgets.js';
import { showToast } from './toast.js';
import { state, SECRET_MASK, shellQuote } from './state.js';
import { GUIDE_URL, SETUP_ENDPOINT, SETUP_SCRIPT_SHA256, AWS_SETUP_SCRIPT_SHA256, CLOUDSHELL_URL } from './config.js';

export const REGIONS = [
  ['US', [['us-east-1', 'N. Virginia'], ['us-east-2', 'Ohio'], ['us-west-1', 'N. California'], ['us-west-2', 'Oregon']]],
  ['Asia Pacific', [['ap-south-1', 'Mumbai'], ['ap-northeast-3', 'Osaka'], ['ap-northeast-2', 'Seoul'],
    ['ap-southeast-1', 'Singapore'], ['ap-southeast-2', 'Sydney'], ['ap-northeast-1', 'Tokyo']]],
  ['Canada', [['ca-central-1', 'Central']]],
  ['Europe', [['eu-central-1', 'Frankfurt'], ['eu-west-1', 'Ireland'], ['eu-west-2', 'London'], ['eu-west-3', 'Paris'],
    ['eu-north-1', 'Stockholm']]],
  ['South America', [['sa-east-1', 'São Paulo']]],
];

// Download, check the pinned digest, then run: a changed or truncated script never runs.
function verifiedRun(path, file, digest, run) {
  return `curl --proto '=https' -fsSLo ${file} ${SETUP_ENDPOINT}${path} && echo '${digest}  ${file}' | sha256sum -c - && ${run}`;
}
// The machine's set-up installs packages: through sudo, which also names the user to let use Docker.
export const sshSetupCommand = () =>
  verifiedRun('/setup.sh', 'brindlex-setup.sh', SETUP_SCRIPT_SHA256, 'sudo bash brindlex-setup.sh');
export const awsSetupCommand = (user) => verifiedRun('/brindlex-aws-setup.sh', 'brindlex-aws-setup.sh',
  AWS_SETUP_SCRIPT_SHA256, `bash brindlex-aws-setup.sh ${shellQuote(user)}`);

export function guideLink() {
  return h('a', { href: GUIDE_URL, class: 'link', onclick: (e) => { e.preventDefault(); openUrl(GUIDE_URL).catch(() => {}); } },
    GUIDE_URL.replace(/^https?:\/\//, ''));
}

let root = null;
let dialogs = null;

export function mountMachine(el, dialogRoot) {
  root = el;
  dialogs = dialogRoot;
  render();
}

export function render() {
  if (!root) return;
  const cloud = state.conn.connection_type === 'cloud';
  const tab = (label, value, active) => h('button', {
    type: 'button', role: 'tab', class: `tab${active ? ' active' : ''}`, 'aria-selected': active ? 'true' : 'false',
    onclick: () => {
      // The authentication method stays as loaded, so a key or agent setup survives a tab click.
      state.conn.connection_type = value;
      if (value === 'cloud') state.conn.cloud_provider = 'aws';
      render();
    },
  }, label);
  fill(root,
    h('div', { class: 'tabs', role: 'tablist', 'aria-label': 'Connection type' },
      tab('SSH server', 'ssh', !cloud), tab('AWS VM', 'cloud', cloud)),
    cloud ? awsTab() : sshTab());
}

// --- SSH server ---------------------------------------------------------------------------------

function field(label, input, { wide = false } = {}) {
  input.setAttribute('aria-label', label);
  return h('label', { class: wide ? 'field wide' : 'field' }, h('span', { class: 'field-label' }, label), input);
}

function bound(key, attrs = {}) {
  return h('input', {
    type: 'text', ...attrs, value: String(state.conn[key] ?? ''),
    oninput: (e) => { state.conn[key] = e.target.value; },
  });
}

function sshTab() {
  const open = state.view.setupOpen;
  const command = sshSetupCommand();
  return h('div', { class: 'tab-body' },
    h('button', {
      type: 'button', class: 'disclosure', 'aria-expanded': open ? 'true' : 'false',
      onclick: () => { state.view.setupOpen = !state.view.setupOpen; render(); },
    }, h('span', { class: 'triangle', 'aria-hidden': 'true' }, open ? '▾' : '▸'),
    ' To install everything Brindlex needs on that machine, or if you\'re not sure what values to enter below, click here.'),
    open && h('div', { class: 'setup-box' },
      h('p', {}, 'Run this on the analysis machine (per-OS instructions: ', guideLink(), '):'),
      h('div', { class: 'command-row' },
        h('code', { class: 'command' }, command),
        h('button', { type: 'button', class: 'btn outline small', onclick: () => {
          copyText(command);
          showToast('ok', 'Command copied.');
        } }, 'Copy'))),
    h('div', { class: 'form-grid' },
      field('Host', bound('host', { placeholder: 'e.g. 127.0.0.1 or a cloud VM public IP' })),
      field('Port', bound('port', { inputmode: 'numeric', pattern: '[0-9]*' })),
      field('User', bound('user', { placeholder: 'e.g. ubuntu, ec2-user' })),
      field('Repo path', bound('repo_path', { placeholder: '/home/<user>/brindlex' })),
      authChoice(),
      ...authFields()));
}

// How the program logs in. The method stays as loaded until the user picks another one here.
export const AUTH_METHODS = [['password', 'Password'], ['key', 'Key file'], ['agent', 'SSH agent']];
export const DEFAULT_KEY_PATH = '~/.ssh/id_ed25519';

function authChoice() {
  const current = state.conn.auth_method;
  return h('fieldset', { class: 'field wide auth-choice' },
    h('legend', { class: 'field-label' }, 'Authentication'),
    h('div', { class: 'tabs auth-tabs', role: 'radiogroup', 'aria-label': 'Authentication' },
      AUTH_METHODS.map(([value, label]) => h('label', { class: `tab${current === value ? ' active' : ''}` },
        h('input', { type: 'radio', name: 'auth_method', value, checked: current === value, onchange: () => {
          state.conn.auth_method = value;
          // A key login with no file named yet starts from the usual one.
          if (value === 'key' && !String(state.conn.key_path).trim()) state.conn.key_path = DEFAULT_KEY_PATH;
          render();
        } }),
        label))));
}

function authFields() {
  const method = state.conn.auth_method;
  if (method === 'key') {
    const path = bound('key_path', { placeholder: DEFAULT_KEY_PATH, spellcheck: 'false' });
    const choose = h('button', { type: 'button', class: 'btn outline small', onclick: async () => {
      try {
        const picked = await invoke('pick_key_file');
        if (typeof picked === 'string' && picked) {
          state.conn.key_path = picked;
          render();
        }
      } catch (e) {
        showToast('err', `Failed: ${e}`);
      }
    } }, 'Choose…');
    path.setAttribute('aria-label', 'Private key file');
    return [h('label', { class: 'field wide' }, h('span', { class: 'field-label' }, 'Private key file'),
      h('div', { class: 'key-row' }, path, choose),
      h('span', { class: 'hint small' }, 'The private key whose public half is in ~/.ssh/authorized_keys on that machine.'))];
  }
  if (method === 'agent') {
    return [h('p', { class: 'field wide hint small agent-hint' },
      'Logs in with the keys your SSH agent holds (SSH_AUTH_SOCK), as ssh does.')];
  }
  return [field('Password', bound('password', { type: 'password' }))];
}

// --- AWS VM -----------------------------------------------------------------------------------

function badge(kind, text) {
  return h('span', { class: `badge badge-${kind}` }, text);
}

// A circled letter drawn by the style sheet: the system fonts may lack the characters.
export const circled = (letter) => h('span', { class: 'circ', 'aria-hidden': 'true' }, letter);

function card(letter, title, right, ...body) {
  return h('section', { class: 'subcard' },
    h('div', { class: 'subcard-head' }, h('h3', {}, circled(letter), ' ', title), right || null),
    h('div', { class: 'subcard-body' }, ...body));
}

function awsTab() {
  return h('div', { class: 'tab-body' }, accountCard(), vmCard(), bucketCard());
}

function accountCard() {
  const a = state.aws;
  const head = a.accountId ? badge('ok', `Connected · ${a.accountId}`)
    : a.hasCredentials ? badge('plain', 'Saved, click Connect to verify') : null;
  const region = h('select', { onchange: (e) => { a.region = e.target.value; } },
    REGIONS.map(([group, list]) => h('optgroup', { label: group },
      list.map(([code, name]) => h('option', { value: code, selected: code === a.region }, `${name} (${code})`)))));
  if (!REGIONS.some(([, list]) => list.some(([code]) => code === a.region))) region.selectedIndex = -1;
  return card('a', 'AWS account', head,
    h('div', { class: 'form-grid' },
      field('Access Key ID', h('input', { type: 'text', placeholder: 'AKIA…', value: a.accessKey,
        oninput: (e) => { a.accessKey = e.target.value; } })),
      field('Secret Access Key', h('input', { type: 'password', value: a.secret,
        placeholder: a.hasCredentials ? '•••••• (saved)' : undefined, oninput: (e) => { a.secret = e.target.value; } })),
      field('Region', region)),
    h('p', { class: 'hint' }, 'Pick the same region as your S3 bucket. Your VM is created there.'),
    h('div', { class: 'buttons' },
      h('button', { type: 'button', class: 'btn outline', disabled: a.busy, onclick: connect }, a.busy ? 'Connecting…' : 'Connect'),
      h('button', { type: 'button', class: 'btn outline', disabled: !a.userName, onclick: setUpAccess }, 'Set up AWS access')));
}

export async function connect() {
  const a = state.aws;
  const secret = a.secret === SECRET_MASK ? '' : a.secret.trim();
  if (!a.accessKey.trim()) return showToast('err', 'Enter your AWS access key.');
  if (!secret && !a.hasCredentials) return showToast('err', 'Enter your AWS secret access key.');
  a.busy = true;
  render();
  try {
    const account = await invoke('aws_connect', { accessKey: a.accessKey.trim(), secretKey: secret, region: a.region.trim() || 'us-east-1' });
    a.accountId = account;
    a.hasCredentials = true;
    a.secret = SECRET_MASK;
    try {
      const cfg = await invoke('aws_get_config');
      a.userName = cfg?.user_name ?? '';
    } catch { /* the user name stays */ }
    showToast('ok', `AWS connected (account ${account}).`);
    a.busy = false;
    render();
    await listBuckets();
  } catch (e) {
    a.accountId = null;
    showToast('err', `AWS connect failed: ${e}`);
  } finally {
    a.busy = false;
    render();
  }
}

export async function setUpAccess() {
  const a = state.aws;
  if (!a.userName) return showToast('err', 'Connect your AWS account first.');
  state.setupCommand = awsSetupCommand(a.userName);
  await copyText(state.setupCommand);
  state.view.awsDialog = true;
  showAwsDialog();
}

function showAwsDialog() {
  const d = openDialog(dialogs, { label: 'Grant AWS access', className: 'small-dialog' });
  const copy = h('button', { type: 'button', class: 'btn outline small' }, 'Copy');
  copy.addEventListener('click', async () => {
    if (await copyText(state.setupCommand)) {
      copy.textContent = 'Copied';
      setTimeout(() => { copy.textContent = 'Copy'; }, 2000);
    }
  });
  const close = () => { state.view.awsDialog = false; d.close(); };
  fill(d.panel,
    h('h2', {}, 'Grant AWS access'),
    h('ol', { class: 'steps' },
      h('li', {}, 'Click ', b('Open CloudShell'), ' below. AWS CloudShell opens in your browser.'),
      h('li', {}, 'When the shell prompt appears, ', b('paste'), ' this command (Ctrl+V, or Cmd+V on Mac) and press ', b('Enter'), ':',
        h('div', { class: 'command-wrap' }, h('code', { class: 'command-box' }, state.setupCommand), copy)),
      h('li', {}, 'When it finishes, come back and click ', b('Provision VM'), ' in step ', h('strong', {}, circled('b'), ' AWS VM'), '.')),
    h('div', { class: 'buttons' },
      h('button', { type: 'button', class: 'btn outline', onclick: close }, 'Cancel'),
      h('button', { type: 'button', class: 'btn primary', onclick: () => {
        close();
        const region = state.aws.region || 'us-east-1';
        openUrl(`${CLOUDSHELL_URL}?region=${encodeURIComponent(region)}`).catch(() => {});
      } }, 'Open CloudShell')));
}

function vmBadge() {
  const { record, state: s } = state.vm;
  if (!record.provisioned) return null;
  if (s === 'running') return badge('ok', `Running · ${record.host}`);
  if (s === 'stopped') return badge('warn', 'Stopped');
  if (s === 'pending' || s === 'stopping') return badge('warn', `${s}…`);
  return badge('plain', 'Provisioned');
}

function vmCard() {
  const vm = state.vm;
  const busy = vm.busy;
  const canProvision = state.aws.accountId !== null || state.aws.hasCredentials;
  let hint;
  let buttons;
  if (!vm.record.provisioned) {
    hint = 'Creates an EC2 VM (Docker/Git/rclone auto-installed, ~2-4 min). Charged while running.';
    buttons = [h('button', { type: 'button', class: 'btn primary', disabled: busy || !canProvision, onclick: provision },
      busy ? 'Provisioning… (2-4 min)' : 'Provision VM')];
  } else if (vm.state === 'stopped') {
    hint = 'Stopped. Disk and tools kept, storage-only cost. Start to resume.';
    buttons = [h('button', { type: 'button', class: 'btn primary', disabled: busy, onclick: startVm }, busy ? 'Starting…' : 'Start VM'),
      h('button', { type: 'button', class: 'btn outline danger', disabled: busy, onclick: terminateVm }, 'Terminate VM')];
  } else {
    hint = 'Billed hourly. Click Save and Register to use it. Stop = pause (keeps setup); Terminate = delete.';
    buttons = [h('button', { type: 'button', class: 'btn outline', disabled: busy, onclick: stopVm }, busy ? 'Working…' : 'Stop VM'),
      h('button', { type: 'button', class: 'btn outline danger', disabled: busy, onclick: terminateVm }, 'Terminate VM')];
  }
  return card('b', 'AWS VM (EC2)', vmBadge(), h('p', { class: 'hint' }, hint),
    vm.left.map((text) => h('p', { class: 'left-note', role: 'note' }, text)),
    h('div', { class: 'buttons' }, buttons));
}

const PERMISSION_SIGNS = ['UnauthorizedOperation', 'not authorized', 'AccessDenied', 'InstanceProfile'];

async function machineAction(body) {
  state.vm.busy = true;
  render();
  try {
    await body();
  } finally {
    state.vm.busy = false;
    render();
  }
}

// The machine record and state as the program has them now.
export async function refreshMachine() {
  try {
    state.vm.record = await invoke('aws_vm_status');
    if (state.vm.record.provisioned) {
      try { state.vm.state = await invoke('aws_vm_state'); } catch { state.vm.state = 'unknown'; }
    }
  } catch { /* the record stays */ }
}

const LEFT_MARK = 'Left in your AWS account';

export function provision() {
  return machineAction(async () => {
    try {
      const vm = await invoke('aws_provision');
      state.vm.record = { provisioned: true, instance_id: vm.instance_id, host: vm.public_ip };
      state.vm.state = 'running';
      showToast('ok', `VM ready: ${vm.instance_id} (${vm.public_ip}). Click Save and Register to use it.`);
    } catch (e) {
      const text = String(e);
      // What a failure left in the account stays in view: the toast goes after a few seconds.
      const at = text.indexOf(LEFT_MARK);
      if (at >= 0 && !state.vm.left.includes(text.slice(at))) state.vm.left.push(text.slice(at));
      // A failure after the launch has recorded the machine: the card then offers its own buttons.
      await refreshMachine();
      if (!state.vm.record.provisioned && PERMISSION_SIGNS.some((s) => text.includes(s))) {
        showToast('info', 'Missing AWS permissions. Copied a setup command and opened CloudShell; paste it there, press Enter, then click Provision VM again.');
        await setUpAccess();
      } else {
        showToast('err', `Provision failed: ${text}`);
      }
    }
  });
}

function startVm() {
  return machineAction(async () => {
    try {
      const address = await invoke('aws_start_vm');
      state.vm.record.host = address;
      state.vm.state = 'running';
      showToast('ok', `VM started (${address}). Its IP changed and Brindlex updated it automatically.`);
    } catch (e) {
      showToast('err', `Start failed: ${e}`);
    }
  });
}

function stopVm() {
  confirmDialog({
    title: 'Stop the VM?', okLabel: 'Stop VM', danger: false,
    lines: ['Keeps your disk and installed tools, so you can resume later.', 'Storage-only billing while stopped, no compute charge.',
      'IP changes on restart; Brindlex updates it automatically.'],
    run: () => machineAction(async () => {
      try {
        await invoke('aws_stop_vm');
        state.vm.state = 'stopped';
        showToast('ok', 'VM stopped. Compute billing paused; disk is kept. Start it anytime.');
      } catch (e) {
        showToast('err', `Stop failed: ${e}`);
      }
    }),
  });
}

function terminateVm() {
  confirmDialog({
    title: 'Terminate the VM?', okLabel: 'Terminate VM', danger: true,
    lines: ['Permanently deletes the VM, its disk, tools, and data.', 'Billing stops fully.',
      'To keep your setup and just pause billing, use Stop instead.'],
    run: () => machineAction(async () => {
      try {
        await invoke('aws_teardown');
        state.vm.record = { provisioned: false, instance_id: '', host: '' };
        state.vm.state = 'none';
        showToast('ok', 'VM terminated and cleaned up.');
      } catch (e) {
        showToast('err', `Terminate failed: ${e}`);
      }
    }),
  });
}

function confirmDialog(pending) {
  state.confirm = pending;
  const d = openDialog(dialogs, { label: pending.title, className: 'small-dialog' });
  const close = () => { state.confirm = null; d.close(); };
  fill(d.panel,
    h('h2', {}, pending.title),
    h('ul', { class: 'bullets' }, pending.lines.map((l) => h('li', {}, l))),
    h('div', { class: 'buttons' },
      h('button', { type: 'button', class: 'btn outline', onclick: close }, 'Cancel'),
      h('button', { type: 'button', class: `btn primary${pending.danger ? ' danger-fill' : ''}`,
        onclick: () => { close(); pending.run(); } }, pending.okLabel)));
}

function bucketCard() {
  const a = state.aws;
  const refresh = h('button', { type: 'button', class: 'icon-btn', title: 'Refresh buckets', 'aria-label': 'Refresh buckets',
    disabled: a.busy, onclick: listBuckets }, '↻');
  let select;
  if (a.buckets.length === 0) {
    const text = a.bucket || (a.accountId !== null ? '(no buckets, create one in S3 then refresh)' : '(connect first to list buckets)');
    select = h('select', { disabled: true }, h('option', { value: a.bucket }, text));
  } else {
    select = h('select', { onchange: (e) => chooseBucket(e.target.value) },
      h('option', { value: '', selected: a.bucket === '' }, 'select'),
      a.buckets.map((name) => h('option', { value: name, selected: name === a.bucket }, name)));
    if (a.bucket !== '' && !a.buckets.includes(a.bucket)) select.selectedIndex = -1;
  }
  return card('c', 'S3 bucket', refresh, h('div', { class: 'form-grid' }, field('Bucket', select, { wide: true })));
}

async function chooseBucket(value) {
  state.aws.bucket = value;
  try {
    await invoke('aws_set_bucket', { bucket: value });
  } catch (e) {
    showToast('err', String(e));
  }
}

export async function listBuckets() {
  const a = state.aws;
  a.busy = true;
  render();
  try {
    a.buckets = await invoke('aws_list_buckets');
  } catch (e) {
    showToast('err', `List buckets failed: ${e}`);
  } finally {
    a.busy = false;
    render();
  }
}

// What the setup page holds while it is loaded; everything comes from the program.
export const SECRET_MASK = '••••••••••••';

export const state = {
  conn: {
    host: '', port: 22, user: '', auth_method: 'password', password: '', key_path: '', repo_path: '',
    connection_type: 'ssh', cloud_provider: 'aws',
  },
  aws: {
    accessKey: '', secret: '', region: 'us-east-1', userName: '', hasCredentials: false, accountId: null,
    buckets: [], bucket: '', busy: false,
  },
  // left: what failed provisionings named as left in the account, while the page is loaded
  vm: { record: { provisioned: false, instance_id: '', host: '' }, state: 'none', busy: false, left: [] },
  confirm: null,
  setupCommand: '',
  view: { setupOpen: false, awsDialog: false, copied: false, advanced: false, plugins: false },
  githubUser: null,
};

// Redraw hooks the sections register, so one change can refresh what shows it.
const listeners = new Set();
export function onChange(fn) { listeners.add(fn); }
export function changed() { for (const fn of listeners) fn(); }

export function shellQuote(s) {
  return `'${String(s).replaceAll("'", "'\\''")}'`;
}

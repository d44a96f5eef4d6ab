// A stand-in xdg-open (see confined_browser.mjs): node confined_open.mjs <state dir> <target>.
// Keeps a copy of the target, then starts the browser that <state dir>/config.json names on it
// (or hands it to the one already running),
// through bubblewrap with the file-system view of a snap or a Flatpak (or unconfined), in a
// session of its own, and returns at once as xdg-open does once the browser is on its way.
import { spawn } from 'node:child_process';
import { appendFileSync, copyFileSync, existsSync, mkdirSync, openSync, readFileSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';

const [state, target] = process.argv.slice(2);
const { browser, view } = JSON.parse(readFileSync(join(state, 'config.json'), 'utf8'));
const log = join(state, 'opened');
const n = existsSync(log) ? readFileSync(log, 'utf8').split('\n').filter(Boolean).length : 0;
try {
  copyFileSync(target, `${log}.${n}`);
} catch {
  // a target this process cannot read is the browser's problem, as with the real opener
}
appendFileSync(log, `${target}\n`);
if (view === 'record') process.exit(0);
// A browser of this kind that already runs gets the file, as a running browser gets it from
// xdg-open: the test opens it there in a new tab.
const runningFile = join(state, 'running.json');
const running = existsSync(runningFile) ? JSON.parse(readFileSync(runningFile, 'utf8')) : {};
if (running[`${browser}/${view}`] !== undefined) {
  writeFileSync(join(state, `browser-${n}.json`), JSON.stringify({ reuse: running[`${browser}/${view}`], target }));
  process.exit(0);
}

const home = process.env.HOME;
const app = browser === 'firefox' ? { snap: 'firefox', flatpak: 'org.mozilla.firefox' } : { snap: 'chromium', flatpak: 'org.chromium.Chromium' };
// Where each packaging keeps the browser's own data.
const profile = view === 'snap' ? join(home, 'snap', app.snap, 'common', `profile-${n}`)
  : view === 'flatpak' ? join(home, '.var', 'app', app.flatpak, `profile-${n}`)
    : join(state, `profile-${n}`);
mkdirSync(profile, { recursive: true });
if (browser === 'firefox') {
  writeFileSync(join(profile, 'user.js'), [
    'user_pref("browser.shell.checkDefaultBrowser", false);',
    'user_pref("browser.startup.homepage_override.mstone", "ignore");',
    'user_pref("browser.aboutwelcome.enabled", false);',
    'user_pref("datareporting.policy.dataSubmissionEnabled", false);',
    'user_pref("toolkit.telemetry.reportingpolicy.firstRun", false);',
    'user_pref("app.update.disabledForTesting", true);',
    'user_pref("browser.tabs.warnOnClose", false);',
    '',
  ].join('\n'));
}

// The system, read-only, a private /tmp and /dev, no /run (so no /run/user): what both
// packagings show of the machine. Of the home directory: a snap sees all but its hidden
// entries, a Flatpak with download-folder access only that folder (and its own data).
const system = ['--ro-bind', '/usr', '/usr', '--ro-bind', '/etc', '/etc', '--ro-bind', '/sys', '/sys',
  '--symlink', 'usr/bin', '/bin', '--symlink', 'usr/sbin', '/sbin', '--symlink', 'usr/lib', '/lib',
  '--symlink', 'usr/lib64', '/lib64', '--proc', '/proc', '--dev', '/dev', '--tmpfs', '/tmp',
  '--unshare-pid', '--dir', home];
let binds = [];
if (view === 'snap') {
  binds = readdirSync(home).filter((e) => !e.startsWith('.')).flatMap((e) => ['--bind', join(home, e), join(home, e)]);
} else if (view === 'flatpak') {
  const downloads = join(home, 'Downloads');
  if (existsSync(downloads)) binds.push('--bind', downloads, downloads);
  binds.push('--bind', profile, profile);
}
const args = browser === 'firefox'
  ? ['--headless', '--no-remote', '--profile', profile, '--remote-debugging-port', '0', '--window-size', '1280,800', target]
  : ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
    '--disable-component-update', '--disable-sync', '--window-size=1280,800', '--remote-debugging-port=0',
    `--user-data-dir=${profile}`, target];
const exe = browser === 'firefox' ? '/usr/bin/firefox-esr' : '/usr/bin/chromium';
const [command, argv] = view === 'none' ? [exe, args] : ['/usr/bin/bwrap', [...system, ...binds, '--', exe, ...args]];
const env = { ...process.env };
if (view !== 'none') delete env.XDG_RUNTIME_DIR;
const out = openSync(join(state, `browser-${n}.log`), 'a');
// A session of its own: the test ends the browser by its process group.
const child = spawn(command, argv, { detached: true, stdio: ['ignore', out, out], env });
writeFileSync(join(state, `browser-${n}.json`), JSON.stringify({ pid: child.pid, profile, browser, view }));
child.unref();

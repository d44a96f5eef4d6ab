// The Debian package as a new user gets it: made by cpack from this build, installed with
// `apt-get install ./brindlex_*.deb` into a clean Debian 12 root (mmdebstrap from this machine's
// apt sources, tests/support/testhost/debroot) in bubblewrap, so every library the program needs
// must come through the package's computed dependencies. Then the installed program: its
// version, --status, MCP over stdio through the SDK, and the window started from the installed
// desktop entry's Exec line under Xvfb. The entry and the metainfo pass their validators.
//
// The root is built once per recipe and kept under /var/tmp with the packages apt downloaded;
// each run unpacks a fresh copy and removes it afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { reexecUnderXvfb, waitFor, mainWindow, screenshotDir, settledScreenshot, freePort } from './lib/desktop.mjs';
import { offlineSettings } from './lib/harness.mjs';
import { pixelAt } from './lib/xwd.mjs';

const SOURCE = process.env.BRINDLEX_SOURCE_DIR;
const BUILD = process.env.BRINDLEX_BUILD_DIR;
const RECIPE = join(SOURCE, 'tests/support/testhost/debroot');
const CACHE = '/var/tmp/brindlex-debroot';
const DEBS = join(CACHE, 'debs');
const APP_ID = 'org.brindlex.Brindlex';
const root = process.getuid() === 0;

const sh = (cmd, args, opts = {}) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 600_000, maxBuffer: 64 << 20, ...opts });
  return { status: r.status, stdout: r.stdout ?? '', stderr: r.stderr ?? '', output: (r.stdout ?? '') + (r.stderr ?? '') };
};

// bubblewrap's arguments for running `argv` as root inside the machine: its own process tree,
// empty /run and /tmp (but the X server's socket), the host's network for the package archive.
function bwrapArgs(dir, argv, env = {}, binds = []) {
  const vars = { PATH: '/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin', HOME: '/root', LANG: 'C.UTF-8', ...env };
  const args = ['--bind', dir, '/', ...binds, '--proc', '/proc', '--dev', '/dev', '--tmpfs', '/run', '--perms', '1777', '--tmpfs', '/tmp',
    '--ro-bind', '/etc/resolv.conf', '/etc/resolv.conf', '--unshare-pid', '--unshare-ipc', '--unshare-uts', '--die-with-parent',
    '--cap-add', 'ALL', '--clearenv'];
  if (existsSync('/tmp/.X11-unix')) args.push('--ro-bind', '/tmp/.X11-unix', '/tmp/.X11-unix');
  for (const [k, v] of Object.entries(vars)) args.push('--setenv', k, v);
  return [...args, '--', ...argv];
}
const inside = (dir, argv, env, opts) => sh('bwrap', bwrapArgs(dir, argv, env), opts);

let deb;
let machine;
let installSeconds;

if (!(await reexecUnderXvfb(fileURLToPath(import.meta.url), 1_500_000))) {
  before(() => {
    if (!root) return;
    // The package, from the program this build made.
    rmSync(join(BUILD, 'package'), { recursive: true, force: true });
    const packed = sh('cpack', ['-G', 'DEB'], { cwd: BUILD });
    assert.equal(packed.status, 0, packed.output);
    const debs = readdirSync(join(BUILD, 'package')).filter((n) => /^brindlex_.*\.deb$/.test(n));
    assert.equal(debs.length, 1, packed.output);
    deb = join(BUILD, 'package', debs[0]);

    const recipe = ['packages', 'build.sh', '../debian_root.sh'].map((f) => readFileSync(join(RECIPE, f), 'utf8')).join('\0');
    const rootfs = join(CACHE, 'rootfs', `${createHash('sha256').update(recipe).digest('hex').slice(0, 16)}.tar`);
    const built = sh('flock', ['/tmp/brindlex-debroot.lock', 'bash', join(RECIPE, 'build.sh'), rootfs]);
    assert.equal(built.status, 0, built.output);
    mkdirSync(DEBS, { recursive: true });
    // Machines of runs that were stopped before they could remove them.
    for (const name of readdirSync(CACHE).filter((n) => n.startsWith('machine-'))) {
      if (Date.now() - statSync(join(CACHE, name)).mtimeMs > 86_400_000) rmSync(join(CACHE, name), { recursive: true, force: true });
    }
    machine = mkdtempSync(join(CACHE, 'machine-'));
    const unpacked = sh('tar', ['-C', machine, '-xf', rootfs]);
    assert.equal(unpacked.status, 0, unpacked.stderr);
    copyFileSync(deb, join(machine, 'root', 'brindlex.deb'));
  });
  after(() => {
    if (machine) rmSync(machine, { recursive: true, force: true });
    // cpack's staging tree; the package itself stays for whoever wants it.
    rmSync(join(BUILD, 'package', '_CPack_Packages'), { recursive: true, force: true });
  });

  test('the package installs into a clean Debian 12 and runs from there', { skip: !root && 'needs root', timeout: 1_200_000 }, async () => {
    // What the package holds and what it asks for.
    const fields = sh('dpkg-deb', ['--field', deb, 'Package', 'Version', 'Depends', 'Installed-Size']);
    assert.equal(fields.status, 0, fields.stderr);
    console.log(`${deb}: ${statSync(deb).size} bytes\n${fields.stdout}`);
    // Computed from the program's libraries: GTK, WebKit and the C++ runtime among them.
    assert.match(fields.stdout, /Depends: .*libwebkit2gtk-4\.1-0/);
    assert.match(fields.stdout, /Depends: .*libstdc\+\+6/);
    const contents = sh('dpkg-deb', ['--contents', deb]).stdout;
    for (const path of ['./usr/bin/brindlex', `./usr/share/applications/${APP_ID}.desktop`,
      `./usr/share/metainfo/${APP_ID}.metainfo.xml`, `./usr/share/icons/hicolor/48x48/apps/${APP_ID}.png`,
      `./usr/share/icons/hicolor/512x512/apps/${APP_ID}.png`, './usr/share/man/man1/brindlex.1.gz']) {
      assert.ok(contents.includes(` ${path}\n`), `${path} is in the package:\n${contents}`);
    }

    // The way the README says: apt resolves the dependencies from Debian's archive. One install at
    // a time shares the downloaded packages.
    const start = Date.now();
    const install = sh('flock', [join(CACHE, 'debs.lock'), 'bwrap',
      ...bwrapArgs(machine, ['/bin/sh', '-c', 'cd /root && apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./brindlex.deb'],
        {}, ['--bind', DEBS, '/var/cache/apt/archives'])], { timeout: 900_000 });
    installSeconds = (Date.now() - start) / 1000;
    console.log(`apt-get install took ${installSeconds.toFixed(1)} s`);
    assert.equal(install.status, 0, install.output);

    const version = inside(machine, ['brindlex', '--version']);
    assert.equal(version.status, 0, version.output);
    assert.match(version.stdout, /^brindlex \d+\.\d+\.\d+\n$/);
    const man = inside(machine, ['sh', '-c', 'zcat /usr/share/man/man1/brindlex.1.gz | head -1']);
    assert.match(man.stdout, /^\.TH BRINDLEX 1/);

    // The validators, on the files as installed.
    const desktopFile = join(machine, 'usr/share/applications', `${APP_ID}.desktop`);
    const desktop = sh('desktop-file-validate', [desktopFile]);
    assert.equal(desktop.status, 0, desktop.output);
    assert.equal(desktop.output.trim(), '', desktop.output);
    const metainfo = sh('appstreamcli', ['validate', '--no-net', '--pedantic', join(machine, 'usr/share/metainfo', `${APP_ID}.metainfo.xml`)]);
    assert.equal(metainfo.status, 0, metainfo.output);

    // --status in a fresh home, and --register into Claude Code's file with the installed path.
    const home = { HOME: '/root' };
    const status = inside(machine, ['brindlex', '--status'], home);
    assert.equal(status.status, 0, status.output);
    assert.match(status.stdout, /^MCP URL: {8}http:\/\/127\.0\.0\.1:47823\/mcp\nConfigured port: 47823\n/);
    assert.match(status.stdout, /  Claude Code: not registered\n  Cursor: not registered\n$/);
    mkdirSync(join(machine, 'root/.claude'), { recursive: true });
    const reg = inside(machine, ['brindlex', '--register'], home);
    assert.equal(reg.stdout, 'Registered in Claude Code\n', reg.output);
    const entry = JSON.parse(readFileSync(join(machine, 'root/.claude.json'), 'utf8')).mcpServers.brindlex;
    assert.deepEqual(entry, { type: 'stdio', command: '/usr/bin/brindlex', args: ['--mcp-server'], env: {} });
    assert.match(inside(machine, ['brindlex', '--status'], home).stdout, /  Claude Code: registered\n/);

    // MCP over stdio, through the SDK, as an assistant starts the installed program.
    const transport = new StdioClientTransport({ command: 'bwrap', args: bwrapArgs(machine, [entry.command, ...entry.args], home), stderr: 'pipe' });
    let stderr = '';
    transport.stderr?.on('data', (d) => { stderr += d; });
    const client = new Client({ name: 'package-test', version: '1.0.0' });
    try {
      await client.connect(transport);
      assert.equal(client.getServerVersion().name, 'brindlex', stderr);
      const { tools } = await client.listTools();
      assert.equal(tools.length, 33);
      assert.ok(tools.some((t) => t.name === 'show_results'));
    } finally {
      await client.close();
    }

    // The window, started as the desktop's menu starts it: the entry's Exec line.
    const exec = readFileSync(desktopFile, 'utf8').match(/^Exec=(.*)$/m)[1];
    const argv = exec.split(' ').filter((a) => !/^%[fFuUdDnNickvm]$/.test(a));
    // No session bus in the machine: the window starts without the single-instance guard. The
    // registry is closed, so the default plugins fail at once.
    const port = await freePort();
    mkdirSync(join(machine, 'root/.config/brindlex-app'), { recursive: true });
    writeFileSync(join(machine, 'root/.config/brindlex-app/config.json'), JSON.stringify(offlineSettings('http://127.0.0.1:9', { mcp_port: port }), null, 2));
    const app = spawn('bwrap', bwrapArgs(machine, argv, { ...home, DISPLAY: process.env.DISPLAY, XDG_RUNTIME_DIR: '/run', NO_AT_BRIDGE: '1' }),
      { stdio: ['ignore', 'pipe', 'pipe'] });
    let output = '';
    app.stdout.on('data', (d) => { output += d; });
    app.stderr.on('data', (d) => { output += d; });
    const exited = new Promise((resolve) => app.on('exit', (code, signal) => resolve(code ?? signal)));
    try {
      const win = await waitFor('the installed program\'s window', () => mainWindow() || (app.exitCode !== null && 'ended'), 60_000);
      assert.notEqual(win, 'ended', output);
      assert.equal(win.netName, 'Brindlex');
      // The daemon the window started wrote its port into the machine's settings, and the
      // default plugins were tried (the registry is closed): the page has had its answers.
      await waitFor('the daemon', () => {
        try {
          return JSON.parse(readFileSync(join(machine, 'root/.config/brindlex-app/config.json'), 'utf8')).mcp_actual_port === port;
        } catch { return false; }
      }, 60_000);
      await waitFor('the default-plugin task', () => output.includes("failed to auto-install plugin 'text-viewer'"), 60_000);
      // The page's scripts have run once they drew the action bar: "Save and Register" is teal.
      // (A fresh root's first start takes a while before the page's modules load.)
      await waitFor('the action bar', () => {
        const [r, g, b] = pixelAt(win.x + 742, win.y + win.height - 28);
        return r < 80 && g > r + 40 && b > r + 40;
      }, 120_000, 500);
      const shot = await settledScreenshot(join(screenshotDir(), 'package_window.png'));
      assert.ok(shot.bytes > 10_000);
    } catch (e) {
      console.log(`the installed window wrote:\n${output}`);
      throw e;
    } finally {
      app.kill('SIGKILL');
      await exited;
    }
  });
}

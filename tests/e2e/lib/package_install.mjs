// The Debian package of one release as a new user gets it: built by scripts/package inside a clean
// root of that release, installed with `apt-get install ./brindlex_*.deb` into a second clean
// root of the same release that holds only the base system (mmdebstrap from this machine's apt
// sources, tests/support/testhost/debroot), in bubblewrap, so every library the program needs
// must come through the package's computed dependencies. Then the installed program: --version,
// --help, --status and --register, MCP over stdio through the SDK, the window started from the
// installed desktop entry's Exec line under Xvfb, the validators on the installed entry and
// metainfo, `man brindlex`; at last `apt-get remove`, after which none of its files is left.
//
// The roots are built once per recipe and kept under /var/tmp with the packages apt downloaded;
// each run unpacks a fresh copy and removes it afterwards.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { copyFileSync, existsSync, mkdirSync, mkdtempSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { availableParallelism } from 'node:os';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';
import { reexecUnderXvfb, waitFor, mainWindow, screenshotDir, settledScreenshot, freePort } from './desktop.mjs';
import { offlineSettings } from './harness.mjs';
import { pixelAt } from './xwd.mjs';

const SOURCE = process.env.BRINDLEX_SOURCE_DIR;
const BUILD = process.env.BRINDLEX_BUILD_DIR;
const RECIPE = join(SOURCE, 'tests/support/testhost/debroot');
const APP_ID = 'org.brindlex.Brindlex';
const root = process.getuid() === 0;
// The two releases' builds run beside each other and the rest of the suite: half the cores each.
const jobs = process.env.CMAKE_BUILD_PARALLEL_LEVEL ?? String(Math.max(1, Math.floor(availableParallelism() / 2)));

// What each release's package must ask for: its own Boost and fmt generation, which the other
// release cannot install, beside GTK, WebKit and the C++ runtime.
export const RELEASES = {
  deb12: { suite: 'bookworm', name: 'Debian 12', depends: [/libboost-url1\.81\.0/, /libfmt9/, /libglib2\.0-0 /] },
  deb13: { suite: 'trixie', name: 'Debian 13', depends: [/libboost-url1\.83\.0/, /libfmt10/, /libglib2\.0-0t64/] },
};

const sh = (cmd, args, opts = {}) => {
  const r = spawnSync(cmd, args, { encoding: 'utf8', timeout: 600_000, maxBuffer: 64 << 20, ...opts });
  return { status: r.status, stdout: r.stdout ?? '', stderr: r.stderr ?? '', output: (r.stdout ?? '') + (r.stderr ?? '') };
};

const shAsync = (cmd, args, timeout, env = {}) => new Promise((resolve) => {
  const child = spawn(cmd, args, { stdio: ['ignore', 'pipe', 'pipe'], timeout, env: { ...process.env, ...env } });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  child.on('close', (status) => resolve({ status, stdout, stderr, output: stdout + stderr }));
});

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

// Defines the test of one release's package; `testFile` is the calling test file, run again
// under Xvfb for the window.
export async function packageInstallTest(tag, testFile) {
  const release = RELEASES[tag];
  const cache = join('/var/tmp/brindlex-debroot', release.suite);
  const debs = join(cache, 'debs');
  if (await reexecUnderXvfb(testFile, 3_300_000)) return;
  let deb;
  let machine;
  const inside = (argv, env, opts) => sh('bwrap', bwrapArgs(machine, argv, env), opts);
  // One apt at a time per release shares the downloaded packages.
  const apt = (script) => sh('flock', [join(cache, 'debs.lock'), 'bwrap',
    ...bwrapArgs(machine, ['/bin/sh', '-c', `cd /root && ${script}`], {}, ['--bind', debs, '/var/cache/apt/archives'])], { timeout: 900_000 });

  before(async () => {
    if (!root) return;
    // The package, built in a clean root of the release, while the install root is made (or
    // found) by its recipe beside it.
    const outDir = join(BUILD, `package-${tag}`);
    rmSync(outDir, { recursive: true, force: true });
    const recipe = ['packages', 'build.sh', '../debian_root.sh', '../apt_sources.sh'].map((f) => readFileSync(join(RECIPE, f), 'utf8')).join('\0');
    const rootfs = join(cache, 'rootfs', `${createHash('sha256').update(recipe).digest('hex').slice(0, 16)}.tar`);
    const [packed, built] = await Promise.all([
      shAsync(join(SOURCE, 'scripts/package'), [tag, outDir], 3_000_000, { CMAKE_BUILD_PARALLEL_LEVEL: jobs }),
      shAsync('flock', [join('/tmp', `brindlex-debroot-${release.suite}.lock`), 'bash', join(RECIPE, 'build.sh'), '--suite', release.suite, rootfs], 900_000),
    ]);
    console.log(packed.stderr.split('\n').filter((l) => l.startsWith('package: ')).join('\n'));
    assert.equal(packed.status, 0, packed.output.slice(-20_000));
    deb = packed.stdout.trim();
    assert.equal(deb, join(outDir, `brindlex_0.1.0~${tag}_amd64.deb`));
    assert.equal(built.status, 0, built.output.slice(-20_000));

    mkdirSync(debs, { recursive: true });
    // Machines of runs that were stopped before they could remove them.
    for (const name of readdirSync(cache).filter((n) => n.startsWith('machine-'))) {
      if (Date.now() - statSync(join(cache, name)).mtimeMs > 86_400_000) rmSync(join(cache, name), { recursive: true, force: true });
    }
    machine = mkdtempSync(join(cache, 'machine-'));
    const unpacked = sh('tar', ['-C', machine, '-xf', rootfs]);
    assert.equal(unpacked.status, 0, unpacked.stderr);
    assert.match(readFileSync(join(machine, 'etc/os-release'), 'utf8'), new RegExp(`VERSION_CODENAME=${release.suite}\n`));
    copyFileSync(deb, join(machine, 'root', 'brindlex.deb'));
  });
  after(() => {
    if (machine) rmSync(machine, { recursive: true, force: true });
  });

  test(`the package installs into a clean ${release.name}, runs from there and leaves nothing when removed`,
    { skip: !root && 'needs root', timeout: 3_200_000 }, async () => {
      // What the package holds and what it asks for.
      const fields = sh('dpkg-deb', ['--field', deb, 'Package', 'Version', 'Depends', 'Installed-Size']);
      assert.equal(fields.status, 0, fields.stderr);
      console.log(`${deb}: ${statSync(deb).size} bytes\n${fields.stdout}`);
      assert.match(fields.stdout, new RegExp(`^Version: 0\\.1\\.0~${tag}$`, 'm'));
      // Computed from the program's libraries; libssh2 is linked in.
      const depends = fields.stdout.match(/^Depends: (.*)$/m)[1];
      for (const lib of [/libwebkit2gtk-4\.1-0/, /libstdc\+\+6/, ...release.depends]) assert.match(depends, lib);
      assert.doesNotMatch(depends, /libssh2/);
      const contents = sh('dpkg-deb', ['--contents', deb]).stdout;
      for (const path of ['./usr/bin/brindlex', `./usr/share/applications/${APP_ID}.desktop`,
        `./usr/share/metainfo/${APP_ID}.metainfo.xml`, `./usr/share/icons/hicolor/48x48/apps/${APP_ID}.png`,
        `./usr/share/icons/hicolor/512x512/apps/${APP_ID}.png`, './usr/share/man/man1/brindlex.1.gz']) {
        assert.ok(contents.includes(` ${path}\n`), `${path} is in the package:\n${contents}`);
      }

      // The way the README says: apt resolves the dependencies from Debian's archive.
      const start = Date.now();
      const install = apt('apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq ./brindlex.deb');
      console.log(`apt-get install took ${((Date.now() - start) / 1000).toFixed(1)} s`);
      assert.equal(install.status, 0, install.output);

      const version = inside(['brindlex', '--version']);
      assert.equal(version.status, 0, version.output);
      assert.equal(version.stdout, 'brindlex 0.1.0\n');
      const help = inside(['brindlex', '--help']);
      assert.equal(help.status, 0, help.output);
      assert.match(help.stdout, /^Usage: brindlex \[--mcp-server \| /);
      assert.match(help.stdout, /\n {2}--mcp-server {4}serve MCP over standard input and output/);

      // The validators, on the files as installed.
      const desktopFile = join(machine, 'usr/share/applications', `${APP_ID}.desktop`);
      const desktop = sh('desktop-file-validate', [desktopFile]);
      assert.equal(desktop.status, 0, desktop.output);
      assert.equal(desktop.output.trim(), '', desktop.output);
      const metainfo = sh('appstreamcli', ['validate', '--no-net', '--pedantic', join(machine, 'usr/share/metainfo', `${APP_ID}.metainfo.xml`)]);
      assert.equal(metainfo.status, 0, metainfo.output);

      // --status in a fresh home, and --register into Claude Code's file with the installed path.
      const home = { HOME: '/root' };
      const status = inside(['brindlex', '--status'], home);
      assert.equal(status.status, 0, status.output);
      assert.match(status.stdout, /^MCP URL: {8}http:\/\/127\.0\.0\.1:47823\/mcp\nConfigured port: 47823\n/);
      assert.match(status.stdout, /  Claude Code: not registered\n  Cursor: not registered\n$/);
      mkdirSync(join(machine, 'root/.claude'), { recursive: true });
      const reg = inside(['brindlex', '--register'], home);
      assert.equal(reg.stdout, 'Registered in Claude Code\n', reg.output);
      const entry = JSON.parse(readFileSync(join(machine, 'root/.claude.json'), 'utf8')).mcpServers.brindlex;
      assert.deepEqual(entry, { type: 'stdio', command: '/usr/bin/brindlex', args: ['--mcp-server'], env: {} });
      assert.match(inside(['brindlex', '--status'], home).stdout, /  Claude Code: registered\n/);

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
        const shot = await settledScreenshot(join(screenshotDir(), `package_window_${tag}.png`));
        assert.ok(shot.bytes > 10_000);
      } catch (e) {
        console.log(`the installed window wrote:\n${output}`);
        throw e;
      } finally {
        app.kill('SIGKILL');
        await exited;
      }

      // The man page by name, once a man reader is there (the base system has none).
      const man = apt('DEBIAN_FRONTEND=noninteractive apt-get install -y -qq man-db && MANPAGER=cat MANWIDTH=80 man brindlex');
      assert.equal(man.status, 0, man.output);
      assert.match(man.stdout, /BRINDLEX\(1\)/);
      assert.match(man.stdout, /--mcp-server/);

      // Removed, the package leaves none of its files, and no folder that no other package holds.
      const listed = inside(['dpkg', '-L', 'brindlex']);
      assert.equal(listed.status, 0, listed.output);
      const paths = listed.stdout.split('\n').filter((p) => p.startsWith('/') && p !== '/.');
      assert.ok(paths.includes('/usr/bin/brindlex'), listed.stdout);
      const removed = apt('DEBIAN_FRONTEND=noninteractive apt-get remove -y -qq brindlex');
      assert.equal(removed.status, 0, removed.output);
      assert.match(inside(['dpkg-query', '-W', '-f=${Status}', 'brindlex']).stdout, /^(deinstall ok config-files|unknown ok not-installed)$|^$/);
      for (const p of paths) {
        const there = join(machine, p);
        if (!existsSync(there)) continue;
        assert.ok(statSync(there).isDirectory(), `${p} is left after apt-get remove`);
        const owner = inside(['dpkg-query', '-S', p]);
        assert.equal(owner.status, 0, `the folder ${p} is left and no other package holds it`);
      }
    });
}

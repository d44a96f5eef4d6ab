// The run tools where `docker` is Podman through podman-docker's wrapper (the matrix's podman and
// podmanroot accounts: rootless, and rootful on a service of its own), through the SDK stdio
// client: a build followed while it runs and after, a dry run, runs that succeed, run on, fail and
// cannot start, the status of each, a clean-up refused while a run goes on and one of output
// Podman's root (or a subordinate uid) wrote, and the pipeline's deletion with its image.
import { test, describe, before } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { setTimeout as sleep } from 'node:timers/promises';
import { randomHex, shellQuote, sshSettings, startStdioClient } from './lib/harness.mjs';
import { asAccount as matrixAsAccount, matrixEnv } from './lib/matrix.mjs';

const NOTICE = /Emulate Docker CLI/;
const LIMIT_MS = 240_000;
let m;


// OpenSSH's client as the account, through its login shell (its PATH has the wrapper first).
const asAccount = (account, command, input) => matrixAsAccount(m, account, command, input);

before(() => { m = matrixEnv(); });

describe('Podman as docker', { concurrency: 2 }, () => {
  for (const account of ['podman', 'podmanroot']) {
    test(account, async (t) => {
      const proof = asAccount(account, 'command -v docker; docker info --format "{{.Host.Security.Rootless}}"');
      assert.equal(proof.code, 0, proof.stderr);
      assert.deepEqual(proof.stdout.split('\n'), ['/tmp/brindlex-testhost-analysis/podman-bin/docker',
        account === 'podman' ? 'true' : 'false', ''], 'the row is not the Podman it claims to be');
      assert.match(proof.stderr, NOTICE, "the wrapper's notice");

      const home = m[`HOME_${account}`];
      const repo = `${home}/podman-${randomHex(4)}`;
      const stem = `e2e-pm${randomHex(4)}`;
      const image = `brindlex-${stem}:latest`;
      const pipeline = `${repo}/pipelines/${stem}`;
      const snakemake = readFileSync(join(process.env.BRINDLEX_SOURCE_DIR, 'tests/support/testhost/pipeline/snakemake'), 'utf8');
      // The stand-in reads what to do from the run's input: one image for every behaviour.
      const made = asAccount(account, `set -e; mkdir -p ${shellQuote(pipeline)} ${shellQuote(`${repo}/pipelines_output`)}; ` +
        `for b in success long failure; do mkdir -p ${shellQuote(repo)}/in-$b; echo $b > ${shellQuote(repo)}/in-$b/behaviour; ` +
        `printf 'ACGT\\n' > ${shellQuote(repo)}/in-$b/sample1.fastq; done; cd ${shellQuote(pipeline)}; cat > snakemake; ` +
        'printf \'rule all:\\n\' > Snakefile; printf \'x: 1\\n\' > config.yaml; ' +
        'printf \'FROM alpine\\nCOPY snakemake /usr/local/bin/snakemake\\nRUN chmod 755 /usr/local/bin/snakemake && ' +
        'ln -s /input/behaviour /etc/brindlex-testpipe && sleep 4\\n\' > Dockerfile', snakemake);
      assert.equal(made.code, 0, made.stderr);

      const settings = sshSettings({ HOST: m.HOST, PORT: m.PORT_defaults, ACCOUNT_USER: m[`USER_${account}`], KEY: m.KEY_ed25519 },
        repo);
      const c = await startStdioClient({ settings });
      const texts = [];
      const call = async (tool, args, options) => {
        const r = await c.call(tool, args, options);
        texts.push(r.text);
        return r;
      };
      const out = (run) => `${repo}/pipelines_output/${run}`;
      try {
        await t.test('the build is in progress while it runs, then done', async () => {
          const started = await call('build_image', { pipeline_dir: pipeline, image_name: image });
          assert.equal(started.isError, false, started.text);
          const running = await call('check_build_status', { image_name: image });
          assert.ok(running.text.startsWith('Build in progress...\n'), running.text);
          let done;
          for (const end = Date.now() + LIMIT_MS; ;) {
            done = await call('check_build_status', { image_name: image });
            if (!done.text.startsWith('Build in progress...') || Date.now() > end) break;
            await sleep(1000);
          }
          assert.equal(done.isError, false, done.text);
          assert.ok(done.text.startsWith(`Build completed successfully! Image '${image}' is ready.`), done.text);
        });

        await t.test('a dry run', async () => {
          const r = await call('dry_run', { image_name: image, input_dir: `${repo}/in-success` });
          assert.equal(r.isError, false, r.text);
          assert.match(r.text, /Job stats/);
        });

        const ok = `ok${randomHex(3)}`;
        await t.test('a run that succeeds, and its status after', async () => {
          const r = await call('execute_pipeline', { image_name: image, run_name: ok, input_dir: `${repo}/in-success` },
            { timeout: LIMIT_MS });
          assert.ok(r.text.startsWith('Pipeline completed successfully!\n'), r.text);
          const s = await call('check_status', { run_name: ok });
          assert.ok(s.text.startsWith('Status: COMPLETED'), s.text);
        });

        await t.test('a run that fails', async () => {
          const run = `bad${randomHex(3)}`;
          const r = await call('execute_pipeline', { image_name: image, run_name: run, input_dir: `${repo}/in-failure` },
            { timeout: LIMIT_MS });
          assert.equal(r.isError, true, r.text);
          const s = await call('check_status', { run_name: run });
          assert.ok(s.text.startsWith('Status: FAILED'), s.text);
        });

        // Podman leaves a container whose start failed "created" with exit code 0, as if it had not
        // started yet: the launch's record of its client tells that it never will.
        await t.test('a run whose container cannot start has failed, in the client\'s words', async () => {
          const run = `nostart${randomHex(3)}`;
          const r = await call('execute_pipeline', { image_name: 'alpine', run_name: run, input_dir: `${repo}/in-success` },
            { timeout: LIMIT_MS });
          assert.equal(r.isError, true, r.text);
          assert.match(r.text, /^Pipeline FAILED early \(within 45s\): its container could not start: docker run ended with exit status [1-9][0-9]*\. /);
          assert.match(r.text, /snakemake/);
          const left = asAccount(account, `docker inspect -f '{{.State.Status}} {{.State.ExitCode}}' ${run}-run 2>/dev/null`);
          assert.equal(left.stdout, 'created 0\n', 'Podman no longer leaves a failed start as one not started');
          const s = await call('check_status', { run_name: run });
          assert.match(s.text, /^Status: FAILED — its container could not start \(docker run ended with exit status [1-9][0-9]*\): .*snakemake/);
          assert.match(s.text, /\(removed after inspection\)/);
          const saved = await call('check_status', { run_name: run });
          assert.match(saved.text, /^Status: FAILED — its container could not start .* \(from saved metadata\)\n/);
        });

        await t.test('a run going on: listed, its clean-up refused, then stopped', async () => {
          const run = `long${randomHex(3)}`;
          const watch = new AbortController();
          const launched = c.client.callTool({ name: 'execute_pipeline',
            arguments: { image_name: image, run_name: run, input_dir: `${repo}/in-long` } },
          undefined, { signal: watch.signal, timeout: LIMIT_MS }).catch((e) => e);
          let s;
          for (const end = Date.now() + LIMIT_MS; ;) {
            s = await call('check_status', { run_name: run });
            if (s.text.startsWith('Status: RUNNING') || Date.now() > end) break;
            await sleep(500);
          }
          assert.ok(s.text.startsWith('Status: RUNNING'), s.text);
          const listed = await call('list_running_pipelines', {});
          assert.match(listed.text, new RegExp(`- ${run} \\[RUNNING`), listed.text);
          const refused = await call('cleanup_failed', { image_name: image, run_name: run });
          assert.equal(refused.isError, true, `a clean-up went on while the run runs: ${refused.text}`);
          assert.ok(refused.text.startsWith(`Cannot clean up: image '${image}' has running containers.`), refused.text);
          const stopped = await call('cleanup_failed', { image_name: image, run_name: run, stop_running: true, remove_output: true });
          assert.equal(stopped.isError, false, stopped.text);
          assert.ok(stopped.text.startsWith(`Stopped running containers for image: ${image}\nRemoved stopped container: ${run}-run\n`),
            stopped.text);
          watch.abort();
          await launched;
        });

        await t.test("a clean-up of output the container's root wrote", async () => {
          const owner = asAccount(account, `stat -c %u ${shellQuote(`${out(ok)}/results/sample1.txt`)}; id -u`);
          const [fileUid, uid] = owner.stdout.trim().split('\n');
          // Rootful: the container's root is the host's. Rootless: it is the account itself.
          if (account === 'podmanroot') assert.equal(fileUid, '0', 'the run wrote the output as the account');
          else {
            assert.equal(fileUid, uid, owner.stdout);
            // What a container's non-root user writes belongs to a subordinate uid, which the
            // account cannot remove by itself.
            const sub = `${out(ok)}/results/by-user`;
            const made = asAccount(account, `mkdir -p ${shellQuote(sub)} && echo x > ${shellQuote(`${sub}/f`)} && ` +
              `podman unshare chown -R 1000:1000 ${shellQuote(sub)} && stat -c %u ${shellQuote(`${sub}/f`)}`);
            assert.equal(made.code, 0, made.stderr);
            assert.notEqual(made.stdout.trim(), uid, 'the file still belongs to the account');
          }
          const r = await call('cleanup_failed', { image_name: image, run_name: ok, remove_output: true });
          assert.equal(r.isError, false, r.text);
          const how = account === 'podman' ? ' via Docker \\(root-owned files\\)' : '( via Docker \\(root-owned files\\))?';
          assert.match(r.text, new RegExp(`Removed output directory${how}: ${out(ok)}\\n`));
          assert.equal(asAccount(account, `ls -A ${shellQuote(out(ok))}`).stdout, '');
        });

        await t.test('the pipeline deleted with its image', async () => {
          const r = await call('delete_pipeline', { pipeline_dir: pipeline, image_name: image });
          assert.equal(r.isError, false, r.text);
          assert.match(r.text, /Removed Docker image|Docker image not found/);
          const left = asAccount(account, `docker images -q ${shellQuote(image)} 2>/dev/null; docker ps -aq --filter ` +
            `label=org.brindlex.image=${image} 2>/dev/null; test -e ${shellQuote(pipeline)} && echo dir-left`);
          assert.equal(left.stdout, '', `left behind: ${left.stdout}`);
        });

        await t.test("no answer holds the wrapper's notice", () => {
          for (const text of texts) assert.doesNotMatch(text, NOTICE);
        });
      } finally {
        await c.close();
        asAccount(account, `docker rm -f $(docker ps -aq --filter label=org.brindlex.image=${image}) >/dev/null 2>&1; ` +
          `docker rmi -f ${shellQuote(image)} >/dev/null 2>&1; ` +
          `docker run --rm -v ${shellQuote(`${repo}:/r`)} alpine rm -rf /r/pipelines_output >/dev/null 2>&1; rm -rf ${shellQuote(repo)}`);
      }
    });
  }
});

// The plain ssh calls of a benchmark, run in a process of their own: megabytes of output collected
// by spawnSync leave the collecting process's memory in a state that slows the next large read
// there (the SDK client's buffer growth took 110 ms in place of 2 after one such call), so the
// client side of a benchmark must not make them.
//
// Forked by plainRunner(); answers { seconds, length, counts } for { command, input, count }.
import { fork } from 'node:child_process';
import { fileURLToPath } from 'node:url';
import { runThrough } from './remote_bench.mjs';

export function plainRunner(ssh) {
  const child = fork(fileURLToPath(import.meta.url), [JSON.stringify({ args: ssh.args, dest: ssh.dest })],
    { stdio: ['ignore', 'inherit', 'inherit', 'ipc'] });
  const waiting = [];
  child.on('message', (m) => waiting.shift()(m));
  return {
    // `count`: strings whose occurrences in the output are counted (the output stays in the runner).
    run(command, { input, count = [] } = {}) {
      return new Promise((resolve, reject) => {
        waiting.push((m) => (m.error ? reject(new Error(m.error)) : resolve(m)));
        child.send({ command, input, count });
      });
    },
    close() { child.disconnect(); },
  };
}

if (process.argv[1] === fileURLToPath(import.meta.url)) {
  const { args, dest } = JSON.parse(process.argv[2]);
  process.on('message', ({ command, input, count }) => {
    try {
      const r = runThrough(args, dest, command, { input });
      const out = r.out.toString('latin1');
      const counts = Object.fromEntries(count.map((s) => [s, out.split(s).length - 1]));
      process.send({ seconds: r.seconds, length: r.out.length, counts });
    } catch (e) {
      process.send({ error: e.message });
    }
  });
}

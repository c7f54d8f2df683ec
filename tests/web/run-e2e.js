// Runs the browser test files N at a time in the order given (node --test sorts them by name),
// so that the files that take longest can start first and none is left running alone at the end.
//   node tests/web/run-e2e.js N [--name TEXT]... file...
// With --name, only the tests whose names begin with one of the texts run.
import { run } from 'node:test';
import { tap } from 'node:test/reporters';
import process from 'node:process';

const [concurrency, ...rest] = process.argv.slice(2);
const names = [];
const files = [];
for (let i = 0; i < rest.length; i++) {
  if (rest[i] === '--name' && i + 1 < rest.length) names.push(rest[++i]);
  else files.push(rest[i]);
}
if (!(Number(concurrency) > 0) || files.length === 0) {
  console.error('usage: node tests/web/run-e2e.js N [--name TEXT]... file...');
  process.exit(2);
}
const escape = (t) => t.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
let failed = false;
const stream = run({
  files,
  concurrency: Number(concurrency),
  ...(names.length ? { testNamePatterns: names.map((n) => new RegExp(`^${escape(n)}`)) } : {}),
});
stream.on('test:fail', (event) => {
  // A file's own failure (say, a before hook) counts as much as a test's.
  if (!event.todo && !event.skip) failed = true;
});
stream.compose(tap).pipe(process.stdout);
stream.on('end', () => {
  process.exitCode = failed ? 1 : 0;
});

// Builds the page once per run into test-artifacts/dist, unless VN_PAGE_DIST names a built page.
import { execFileSync } from 'node:child_process';
import { join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

export default function setup() {
  if (process.env.VN_PAGE_DIST) return;
  const root = resolve(fileURLToPath(new URL('.', import.meta.url)), '../..');
  const out = join(process.env.VN_PAGE_ARTIFACTS || join(root, 'test-artifacts'), 'dist');
  execFileSync('npx', ['vite', 'build', '--outDir', out, '--emptyOutDir', '--logLevel', 'warn'], { cwd: root, stdio: 'inherit' });
}

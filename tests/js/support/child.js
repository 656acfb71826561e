'use strict';
// Runs a script in a fresh node process with its own HOME, from the repository root (so
// require('.') loads the package); a process that does not end within the bound is killed
// and reported as such.
const { spawn } = require('child_process');
const path = require('path');

const { tempHome, readLogs } = require('./home');

const ROOT = path.join(__dirname, '..', '..', '..');
const CHILD_TIMEOUT_MS = 30000;

// Resolves to { code, signal, timedOut, stdout, stderr, logs } once the child has ended.
// `onLine(line, child)` sees each stdout line as it arrives.
function runChild(script, { nodeArgs = [], env = {}, timeoutMs = CHILD_TIMEOUT_MS, onLine } = {}) {
  const home = tempHome('ostrevia-js-child-');
  return new Promise((resolve) => {
    const child = spawn(process.execPath, [...nodeArgs, '-e', script], {
      cwd: ROOT,
      env: { ...process.env, HOME: home, ...env },
      stdio: ['ignore', 'pipe', 'pipe'],
    });
    let stdout = '';
    let stderr = '';
    let partial = '';
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (!onLine) return;
      partial += chunk;
      let end;
      while ((end = partial.indexOf('\n')) >= 0) {
        const line = partial.slice(0, end);
        partial = partial.slice(end + 1);
        onLine(line, child);
      }
    });
    child.stderr.on('data', (chunk) => (stderr += chunk));
    let timedOut = false;
    const timer = setTimeout(() => {
      timedOut = true;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.on('exit', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, timedOut, stdout, stderr, logs: readLogs(home) });
    });
  });
}

module.exports = { runChild };

'use strict';
// A directory outside the source tree that resolves 'ostrevia' (and the Node.js types) to this
// checkout, as an application's node_modules would: for scripts and TypeScript that must
// import the package by name rather than by path.
const { spawn } = require('child_process');
const fs = require('fs');
const os = require('os');
const path = require('path');

const ROOT = path.join(__dirname, '..', '..', '..');

function packageSandbox() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'ostrevia-sandbox-'));
  fs.mkdirSync(path.join(dir, 'node_modules'));
  fs.symlinkSync(ROOT, path.join(dir, 'node_modules', 'ostrevia'), 'dir');
  fs.symlinkSync(path.join(ROOT, 'node_modules', '@types'), path.join(dir, 'node_modules', '@types'), 'dir');
  process.on('exit', () => fs.rmSync(dir, { recursive: true, force: true }));
  return dir;
}

// Runs a command to its end (killed after `timeoutMs`): resolves to { code, signal, stdout, stderr }.
// onStdout(text, child) sees the output so far, for scripts that wait for a signal.
function run(command, args, { cwd = ROOT, env = {}, timeoutMs = 120000, onStdout } = {}) {
  return new Promise((resolve) => {
    const child = spawn(command, args, { cwd, env: { ...process.env, ...env }, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    const timer = setTimeout(() => {
      stderr += `\n[killed after ${timeoutMs} ms]`;
      child.kill('SIGKILL');
    }, timeoutMs);
    child.stdout.on('data', (chunk) => {
      stdout += chunk;
      if (onStdout) onStdout(stdout, child);
    });
    child.stderr.on('data', (chunk) => {
      stderr += chunk;
    });
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      resolve({ code, signal, stdout, stderr });
    });
  });
}

module.exports = { ROOT, packageSandbox, run };

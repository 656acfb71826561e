'use strict';
// Points HOME at a fresh directory: the library writes its log, snapshot and offsets files
// under HOME, and it reads HOME once, when it first logs, so this runs before the addon does.
const fs = require('fs');
const os = require('os');
const path = require('path');

function tempHome(prefix = 'ostrevia-js-') {
  return fs.mkdtempSync(path.join(os.tmpdir(), prefix));
}

function useTempHome() {
  const home = tempHome();
  process.env.HOME = home;
  process.on('exit', () => fs.rmSync(home, { recursive: true, force: true }));
  return home;
}

// Every line of every log file the library wrote under `home`.
function readLogs(home) {
  const dir = path.join(home, 'logs', 'ostrevia-cpp');
  if (!fs.existsSync(dir)) return '';
  return fs
    .readdirSync(dir)
    .filter((name) => name.includes('ostrevia-cpp.log'))
    .map((name) => fs.readFileSync(path.join(dir, name), 'utf8'))
    .join('');
}

module.exports = { tempHome, useTempHome, readLogs };

#!/usr/bin/env node
'use strict';
// `npx ostrevia-local-broker [options]`: runs the local name server and brokers that come with
// the addon (prebuilt or built from source), with this process's standard streams; --help lists the options.
const { spawn } = require('child_process');
const fs = require('fs');

// OSTREVIA_LOCAL_BROKER, the one built from source or the package's prebuilt one.
const executable = require('../lib/native').brokerFile();

if (!fs.existsSync(executable)) {
  console.error(
    `ostrevia-local-broker: not built (${executable} is missing). It is built with the addon: ` +
      '`npm rebuild ostrevia`, or `bash tools/build-addon.sh` in the package directory.',
  );
  process.exit(1);
}

const child = spawn(executable, process.argv.slice(2), { stdio: 'inherit' });
// Ctrl-C reaches the child through the terminal's process group; a signal sent to this
// process alone is passed on, and the child's end decides this process's exit.
for (const signal of ['SIGINT', 'SIGTERM', 'SIGHUP']) {
  process.on(signal, () => child.kill(signal));
}
child.on('error', (err) => {
  console.error(`ostrevia-local-broker: ${err.message}`);
  process.exit(1);
});
child.on('exit', (code, signal) => {
  process.exit(code ?? (signal === 'SIGINT' || signal === 'SIGTERM' ? 0 : 1));
});

'use strict';
// Command-line parsing shared by the Node.js benches: options come as "--name value" pairs.

// Counts from a list such as "1,4,16"; counts outside 1..256 are left out.
const countList = (value) => value
  .split(',')
  .map((n) => parseInt(n, 10))
  .filter((n) => n > 0 && n <= 256);

const positiveInt = (value) => Math.max(1, parseInt(value, 10) || 1);

// Calls setters[name](value) for each pair; a name without a setter ends the process, so that
// a mistyped option never runs a bench with the defaults.
function parseOptions(argv, setters) {
  for (let i = 0; i + 1 < argv.length; i += 2) {
    const set = setters[argv[i]];
    if (!set) {
      console.error(`unknown option ${argv[i]}`);
      process.exit(2);
    }
    set(argv[i + 1]);
  }
}

module.exports = { countList, positiveInt, parseOptions };

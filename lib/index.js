'use strict';
// Loads the native addon built by `npm install` (tools/build-addon.sh).
const path = require('path');

const addon = require(path.join(__dirname, '..', 'build', 'Release', 'ostrevia.node'));

module.exports = addon;

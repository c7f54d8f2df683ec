// The console lines of the runtime, each with the prefix the server console shows.
'use strict';

const { PREFIX } = require('./constants');
const { errorText } = require('./util');

// `print` takes one whole line.
function createLog(print) {
  const say = (text) => print(PREFIX + text);
  const fail = (context, err) => say(context + ' ' + errorText(err));
  return { say, fail };
}

module.exports = { createLog };

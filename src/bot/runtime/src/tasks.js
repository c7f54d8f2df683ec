// Work started without waiting for it, and work of one kind run one after the other.
'use strict';

// `fail` prints a failure with its context (see log.js).
function createTasks(fail) {
  const queues = new Map();

  // Starts `fn` without waiting; its failure is printed, never left unhandled.
  function spawn(fn, context) {
    Promise.resolve()
      .then(fn)
      .catch((err) => fail(context || 'task failed:', err));
  }

  // Runs `fn` after the previous run of the same kind has finished, so that a reload during a
  // start-up change compares against what that change applied.
  function serial(kind, fn) {
    const next = (queues.get(kind) || Promise.resolve()).then(fn, fn);
    queues.set(kind, next.catch(() => {}));
    return next;
  }

  return { spawn, serial };
}

module.exports = { createTasks };

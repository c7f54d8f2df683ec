// The switches of the tests' own build of kestrova (tests/support/program/kestrova), read from
// its environment after the program's own variables. The shipped program has none of them:
//   KV_TEST_CATALOGUE_HTTP=1     plugin sources over plain http on 127.0.0.1
//   KV_TEST_UPDATE_HTTP=1        release files over plain http from 127.0.0.1
//   KV_TEST_SCHEDULER=<file>     a recording scheduler's file instead of this PC's task scheduler
//   KV_TEST_NO_SERVER_JOB=1      servers left untied from their supervisor
//   KV_TEST_WEBHOOK_LOOPBACK=1   Discord's webhooks at a stand-in over plain http on 127.0.0.1
//   KV_TEST_TEBEX_URL=<url>      the Tebex stand-in
//   KV_TEST_WALL_OFFSET_FILE=<file>  the run's wall clock is ahead of this PC's by the
//                                milliseconds the file holds (none or no number: by none), read
//                                again when the file changes, so a test moves it while it runs
//   KV_TEST_SCHEDULE_TICK_MS=<n> the panel's schedule runner looks for due schedules every n ms
//   KV_TEST_FARWIRE_TOKEN=<token>  this Farwire service token is stored, protected as this
//                                system protects secrets, before the run
//   KESTROVA_TEST_FORCE_PANIC=<text>  the main task crashes with this text
#pragma once

#include "cli/cli.h"

namespace kv::testing {

// A cli::Prepare.
void ApplyTestSwitches(const cli::Args& args, cli::Environment& env);

}  // namespace kv::testing

// Runs a node harness's cases one after another, printing "ok - <name>" or "not ok - <name>" with
// the error for each; the process exits with 1 when any failed or a promise was left rejected.
"use strict";

module.exports = async function runCases(tests) {
  let failed = 0;
  process.on("unhandledRejection", (err) => {
    console.log("unhandled rejection: " + err);
    process.exitCode = 1;
  });
  for (const [name, test] of Object.entries(tests)) {
    try {
      await test();
      console.log("ok - " + name);
    } catch (err) {
      failed++;
      console.log("not ok - " + name + "\n" + (err && err.stack ? err.stack : err));
    }
  }
  if (failed) process.exitCode = 1;
};

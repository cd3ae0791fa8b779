// Entry point of the Kestrovan development broker.
import { run } from "./src/cli.js";

run(process.argv.slice(2)).then(
  (code) => {
    process.exitCode = code;
  },
  (error: unknown) => {
    process.stderr.write(`dev-broker: ${error instanceof Error ? error.message : String(error)}\n`);
    process.exitCode = 1;
  },
);

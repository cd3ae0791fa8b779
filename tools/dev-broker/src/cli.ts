// Command line of the development broker: options, start-up and the first
// stdout line that tools read to find the broker and its demo account.
import { homedir } from "node:os";
import { join } from "node:path";
import {
  Broker,
  type BrokerOptions,
  DEFAULT_DEMO_PASSWORD,
  DEFAULT_ENROLL_POP_LABEL,
  DEMO_EMAIL,
  systemClock,
} from "./broker.js";
import { loadStateFile } from "./model.js";
import { createBrokerServer, listen } from "./server.js";

export interface CliOptions {
  port: number;
  statePath: string | undefined;
  grantActivationSeconds: number;
  connectDir: string;
  demoPassword: string;
  demoPasswordExplicit: boolean;
  enrollPopLabel: string;
  approvalTimeoutSeconds: number;
  logRequests: boolean;
  eventStream: boolean;
}

export const USAGE = `Usage: node tools/dev-broker/dist/main.js [options]
  --port N                      listen on 127.0.0.1:N (default 9090; 0 picks a free port)
  --state FILE                  keep the broker's data in FILE across restarts (default: memory only)
  --grant-activation-seconds N  refuse quiet grants for N seconds after enrollment (default 0)
  --connect-dir DIR             where the connect recipe's demo client files live
                                (default $XDG_CONFIG_HOME/kestrovan-dev-broker/clients)
  --demo-password TEXT          password of ${DEMO_EMAIL} (default ${DEFAULT_DEMO_PASSWORD};
                                also read from KESTROVAN_DEMO_PASSWORD)
  --enroll-pop-label TEXT       enrollment proof label, 19 ASCII bytes (default ${DEFAULT_ENROLL_POP_LABEL})
  --approval-timeout-seconds N  how long an MCP tool call waits for a verdict (default 120)
  --log-requests                print one line per HTTP request
  --no-event-stream             answer GET /v1/app/pending with the JSON list only, so devices poll
  --help                        show this text`;

export class UsageError extends Error {}

function nonNegativeInteger(name: string, text: string, max: number): number {
  if (!/^\d+$/.test(text) || Number(text) > max) throw new UsageError(`${name} needs an integer from 0 to ${max}`);
  return Number(text);
}

export function parseArgs(argv: string[], env: NodeJS.ProcessEnv): CliOptions | "help" {
  const configHome = env["XDG_CONFIG_HOME"]?.trim() || join(homedir(), ".config");
  const options: CliOptions = {
    port: 9090,
    statePath: undefined,
    grantActivationSeconds: 0,
    connectDir: join(configHome, "kestrovan-dev-broker", "clients"),
    demoPassword: env["KESTROVAN_DEMO_PASSWORD"] || DEFAULT_DEMO_PASSWORD,
    demoPasswordExplicit: Boolean(env["KESTROVAN_DEMO_PASSWORD"]),
    enrollPopLabel: DEFAULT_ENROLL_POP_LABEL,
    approvalTimeoutSeconds: 120,
    logRequests: false,
    eventStream: true,
  };
  for (let i = 0; i < argv.length; i++) {
    const arg = argv[i]!;
    const eq = arg.indexOf("=");
    const name = eq > 0 ? arg.slice(0, eq) : arg;
    const value = (): string => {
      if (eq > 0) return arg.slice(eq + 1);
      const next = argv[++i];
      if (next === undefined) throw new UsageError(`${name} needs a value`);
      return next;
    };
    switch (name) {
      case "--help":
      case "-h":
        return "help";
      case "--port":
        options.port = nonNegativeInteger(name, value(), 65535);
        break;
      case "--state":
        options.statePath = value();
        if (options.statePath === "") throw new UsageError("--state needs a file name");
        break;
      case "--grant-activation-seconds":
        options.grantActivationSeconds = nonNegativeInteger(name, value(), 365 * 24 * 3600);
        break;
      case "--connect-dir":
        options.connectDir = value();
        if (options.connectDir === "") throw new UsageError("--connect-dir needs a directory");
        break;
      case "--demo-password":
        options.demoPassword = value();
        options.demoPasswordExplicit = true;
        if (options.demoPassword === "") throw new UsageError("--demo-password must not be empty");
        break;
      case "--enroll-pop-label":
        options.enrollPopLabel = value();
        if (!/^[ -~]{19}$/.test(options.enrollPopLabel)) {
          throw new UsageError("--enroll-pop-label must be exactly 19 printable ASCII characters");
        }
        break;
      case "--approval-timeout-seconds":
        options.approvalTimeoutSeconds = nonNegativeInteger(name, value(), 24 * 3600);
        if (options.approvalTimeoutSeconds === 0) throw new UsageError(`${name} must be at least 1`);
        break;
      case "--log-requests":
        options.logRequests = true;
        break;
      case "--no-event-stream":
        options.eventStream = false;
        break;
      default:
        throw new UsageError(`unknown option ${arg}`);
    }
  }
  return options;
}

export async function run(argv: string[]): Promise<number> {
  let options: CliOptions | "help";
  try {
    options = parseArgs(argv, process.env);
  } catch (error) {
    if (!(error instanceof UsageError)) throw error;
    process.stderr.write(`dev-broker: ${error.message}\n${USAGE}\n`);
    return 2;
  }
  if (options === "help") {
    process.stdout.write(`${USAGE}\n`);
    return 0;
  }
  let initialState;
  try {
    initialState = options.statePath ? loadStateFile(options.statePath) : undefined;
  } catch (error) {
    process.stderr.write(`dev-broker: ${(error as Error).message}\n`);
    return 1;
  }
  const brokerOptions: BrokerOptions = {
    clock: systemClock,
    grantActivationSeconds: options.grantActivationSeconds,
    approvalTimeoutSeconds: options.approvalTimeoutSeconds,
    manualRequestTtlSeconds: 15 * 60,
    enrollPopLabel: options.enrollPopLabel,
    connectDir: options.connectDir,
    statePath: options.statePath,
    initialState,
    eventStream: options.eventStream,
  };
  const broker = new Broker(brokerOptions);
  const passwordCurrent = broker.ensureDemoAccount(options.demoPassword, options.demoPasswordExplicit);
  const { server } = createBrokerServer(broker, { logRequests: options.logRequests });
  let port: number;
  try {
    port = await listen(server, options.port);
  } catch (error) {
    process.stderr.write(`dev-broker: cannot listen on 127.0.0.1:${options.port}: ${(error as Error).message}\n`);
    return 1;
  }
  broker.setPort(port);
  // The first line is machine-read (tests, run scripts); it must come out whole and first.
  const first = {
    origin: broker.origin,
    email: DEMO_EMAIL,
    password: passwordCurrent ? options.demoPassword : null,
  };
  process.stdout.write(`${JSON.stringify(first)}\n`);
  const lines = [
    `Kestrovan development broker listening on ${broker.origin}`,
    passwordCurrent
      ? `Demo account: ${DEMO_EMAIL} (password in the line above)`
      : `Demo account: ${DEMO_EMAIL}; its password was changed and is kept in ${options.statePath} (pass --demo-password to reset it)`,
    `Queue an approval request: open ${broker.origin}/dev or POST JSON to ${broker.origin}/dev/requests`,
    `MCP endpoint: ${broker.origin}/mcp`,
    options.statePath ? `State file: ${options.statePath}` : "State: in memory (use --state FILE to keep it)",
  ];
  process.stdout.write(lines.join("\n") + "\n");

  await new Promise<void>((resolveStop) => {
    const stop = () => {
      broker.close();
      server.close(() => resolveStop());
      server.closeAllConnections();
    };
    process.once("SIGINT", stop);
    process.once("SIGTERM", stop);
  });
  return 0;
}

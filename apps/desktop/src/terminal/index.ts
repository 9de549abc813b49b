export { AGENTS, AGENT_RUN } from './agents';
export { TerminalViews } from './TerminalViews';
export {
  createTerminalController,
  initialTerminalState,
  type TerminalController,
  type TerminalHost,
  type TerminalState,
  type TerminalTab,
} from './controller';
export { closeSession } from './sessions';

export { AGENTS, AGENT_RUN } from './agents';
export { TerminalViews } from './TerminalViews';
export { useTerminalActions, type TerminalState, type TerminalStore, type TerminalTab } from './useTerminalActions';
export { closeSession } from './sessions';

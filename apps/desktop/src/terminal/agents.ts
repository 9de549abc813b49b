// The agents a terminal tab can run, and the program each one starts.

export type Agent = 'claude' | 'codex' | 'gemini' | 'cursor' | 'ollama';

export const AGENTS: { agent: Agent; label: string; hint: string }[] = [
  { agent: 'claude', label: 'claude', hint: 'Claude Code shell' },
  { agent: 'codex', label: 'codex', hint: 'OpenAI Codex shell' },
  { agent: 'gemini', label: 'gemini', hint: 'Gemini shell' },
  { agent: 'cursor', label: 'cursor', hint: 'Cursor agent' },
  { agent: 'ollama', label: 'ollama', hint: 'Ollama CLI' },
];

export const AGENT_RUN: Record<Agent, { cmd: string; args: string[] }> = {
  claude: { cmd: 'claude', args: [] },
  codex: { cmd: 'codex', args: [] },
  cursor: { cmd: 'cursor-agent', args: [] },
  gemini: { cmd: 'gemini', args: [] },
  ollama: { cmd: 'ollama', args: ['run', 'llama3.1:latest'] },
};

export const isAgent = (name: string): name is Agent => Object.hasOwn(AGENT_RUN, name);

// Which picture stands for a model or agent, found by words in its name. The order matters:
// "ollama" must win over "llama", and every unknown name falls back to the Ollama picture.
const RULES: [string[], string][] = [
  [['claude'], '/icons/claude-color.svg'],
  [['codex', 'gpt', 'o1', 'o3', 'o4', 'openai'], '/icons/openai.svg'],
  [['gemini', 'gemma'], '/icons/gemini-color.svg'],
  [['cursor'], '/icons/cursor.svg'],
  [['ollama'], '/icons/ollama.svg'],
  [['llama'], '/icons/meta-color.svg'],
  [['deepseek'], '/icons/deepseek-color.svg'],
  [['phi'], '/icons/microsoft-color.svg'],
  [['qwen'], '/icons/qwen-color.svg'],
  [['mistral'], '/icons/mistral-color.svg'],
];

export function agentIcon(name: string): string {
  const lower = name.toLowerCase();
  for (const [words, icon] of RULES) if (words.some((w) => lower.includes(w))) return icon;
  return '/icons/ollama.svg';
}

export function AgentIcon({ name, size = 16 }: { name: string; size?: number }) {
  return <img src={agentIcon(name)} width={size} height={size} alt="" />;
}

import type { ModelInfo } from '../records';

/**
 * The footer line of the chat area while the shell waits for the daemon: "Starting daemon…"
 * until it answers, the failure once the wait gave up, and a hint when it has no models.
 */
export function DaemonNote({ daemonReady, daemonErr, models }: { daemonReady: boolean; daemonErr: string | null; models: ModelInfo[] }) {
  return (
    <>
      {!daemonReady && daemonErr === null && <div className="footer-note">Starting daemon…</div>}
      {daemonErr !== null && <div className="footer-note err">{daemonErr}</div>}
      {daemonReady && models.length === 0 && (
        <div className="footer-note">
          No Ollama models. Run <code>ollama pull llama3.1</code>
        </div>
      )}
    </>
  );
}

import { useEffect, useState } from 'react';
import { daemonVersion } from './bridge';

type Answer = { kind: 'waiting' } | { kind: 'ok'; text: string } | { kind: 'error'; text: string };

/** The start page: asks the native side for the daemon's version and shows the answer. */
export default function App() {
  const [answer, setAnswer] = useState<Answer>({ kind: 'waiting' });

  useEffect(() => {
    let current = true;
    daemonVersion().then(
      (v) => current && setAnswer({ kind: 'ok', text: `${v.name} ${v.version}` }),
      (text: string) => current && setAnswer({ kind: 'error', text }),
    );
    return () => {
      current = false;
    };
  }, []);

  return (
    <main className="app">
      <h1>Lumox</h1>
      {answer.kind === 'waiting' && <p>Starting daemon…</p>}
      {answer.kind === 'ok' && <p data-testid="daemon-version">{answer.text}</p>}
      {answer.kind === 'error' && (
        <p className="error" role="alert">
          {answer.text}
        </p>
      )}
    </main>
  );
}

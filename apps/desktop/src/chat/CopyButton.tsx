import { useEffect, useRef, useState, type MouseEvent } from 'react';

/** How long a copy button shows that it copied. */
export const COPIED_MS = 1400;

/**
 * The "copied" state of a copy button: writes to the clipboard and shows the confirmation for a
 * while whatever the clipboard answered, since a refused write has nothing the user could act on.
 */
function useCopy(text: string) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  useEffect(() => () => clearTimeout(timer.current), []);

  return {
    copied,
    async copy(e: MouseEvent) {
      e.stopPropagation();
      try {
        await navigator.clipboard.writeText(text);
      } catch {
        // Nothing to report: the label still confirms the click.
      }
      setCopied(true);
      clearTimeout(timer.current);
      timer.current = setTimeout(() => setCopied(false), COPIED_MS);
    },
  };
}

export function CopyButton({ text }: { text: string }) {
  const { copied, copy } = useCopy(text);
  return (
    <button type="button" className={copied ? 'codeblock-copy copied' : 'codeblock-copy'} onClick={copy}>
      {copied ? 'Copied' : 'Copy'}
    </button>
  );
}

export function MessageCopyButton({ text }: { text: string }) {
  const { copied, copy } = useCopy(text);
  return (
    <button
      type="button"
      className={copied ? 'msg-copy copied' : 'msg-copy'}
      aria-label="Copy message"
      title={copied ? 'Copied' : 'Copy message'}
      onClick={copy}
    >
      {copied ? (
        <svg width="16" height="16" viewBox="0 0 24 24" aria-hidden="true">
          <path d="M5 12.5l4.5 4.5L19 7.5" fill="none" stroke="currentColor" strokeWidth="2" />
        </svg>
      ) : (
        <svg width="16" height="16" viewBox="0 0 24 24" aria-hidden="true">
          <rect x="8" y="8" width="12" height="12" rx="3" fill="none" stroke="currentColor" strokeWidth="2" />
          <rect x="4" y="4" width="12" height="12" rx="3" fill="none" stroke="currentColor" strokeWidth="2" />
        </svg>
      )}
    </button>
  );
}

import { useEffect, useRef } from 'react';
import { AgentIcon, Icon } from '../ui';
import { AGENTS, type ChatActions, type TerminalActions } from './features';
import type { ShellContext } from './state';

/** The "+ ▾" button at the end of the tab bar and the menu it opens, in three steps. */
export function NewTabMenu({ ctx, chat, term }: { ctx: ShellContext; chat: ChatActions; term: TerminalActions }) {
  const { state: s, update } = ctx;
  const ref = useRef<HTMLDivElement>(null);

  // A press anywhere outside the button and its menu closes the menu.
  useEffect(() => {
    const onPress = (e: MouseEvent) => {
      if (!ref.current?.contains(e.target as Node | null)) update((st) => (st.showNewTab ? { showNewTab: false } : {}));
    };
    window.addEventListener('mousedown', onPress);
    return () => window.removeEventListener('mousedown', onPress);
  }, [update]);

  const back = (
    <button type="button" className="tab-back" title="Back" onClick={() => update({ newTabStep: 'pick' })}>
      <Icon name="arrow_back" small />
    </button>
  );

  return (
    <div className="tab-add-wrap" ref={ref}>
      <button type="button" className="tab-add" title="New tab (⌘T)" onClick={() => update((st) => ({ showNewTab: !st.showNewTab }))}>
        + ▾
      </button>
      {s.showNewTab && (
        <div className="tab-dropdown" role="menu">
          {s.newTabStep === 'pick' && (
            <>
              <div className="tab-group-label">What do you want to open?</div>
              <button type="button" className="tab-option tab-option-big" onClick={() => update({ newTabStep: 'chat' })}>
                <Icon name="chat_bubble" />
                <span className="tab-option-text">
                  <span className="tab-option-title">Chat</span>
                  <span className="tab-option-desc">Talk to a local model via Ollama</span>
                </span>
              </button>
              <button type="button" className="tab-option tab-option-big" onClick={() => update({ newTabStep: 'shell' })}>
                <Icon name="terminal" />
                <span className="tab-option-text">
                  <span className="tab-option-title">Shell</span>
                  <span className="tab-option-desc">Open an agent terminal (Claude, Codex, etc.)</span>
                </span>
              </button>
            </>
          )}
          {s.newTabStep === 'chat' && (
            <>
              {back}
              <div className="tab-group-label">Pick a model</div>
              {s.models.length === 0 ? (
                <div className="tab-group-empty">
                  No Ollama models. Run <code>ollama pull llama3.1</code>
                </div>
              ) : (
                s.models.map((m) => (
                  <button key={m.name} type="button" className="tab-option" onClick={() => chat.startNewChatWithModel(m.name)}>
                    <AgentIcon name={m.name} />
                    <span>{m.name}</span>
                  </button>
                ))
              )}
            </>
          )}
          {s.newTabStep === 'shell' && (
            <>
              {back}
              <div className="tab-group-label">Pick an agent</div>
              {AGENTS.map((a) => (
                <button
                  key={a.agent}
                  type="button"
                  className="tab-option"
                  onClick={() => {
                    update({ showNewTab: false, newTabStep: 'pick' });
                    term.addShell(a.agent);
                  }}
                >
                  <AgentIcon name={a.agent} />
                  <span>{a.label}</span>
                  <span className="tab-hint">{a.hint}</span>
                </button>
              ))}
            </>
          )}
        </div>
      )}
    </div>
  );
}

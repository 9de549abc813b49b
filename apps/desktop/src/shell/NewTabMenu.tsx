import { useRef } from 'react';
import { useStore } from '../store';
import { AGENTS } from '../terminal';
import { AgentIcon, Icon } from '../ui';
import { useShell } from './model';
import { useMenuFocus } from './useMenuFocus';

/** The active tab of the tab bar, or else the "+ ▾" button. */
function activeTabOrButton(): HTMLElement | null {
  return document.querySelector<HTMLElement>('.tab-strip [aria-selected="true"]') ?? document.querySelector<HTMLElement>('.tab-add');
}

/** The "+ ▾" button at the end of the tab bar and the menu it opens, in three steps. */
export function NewTabMenu() {
  const { model } = useShell();
  const { chrome, chat, terminals } = model;
  const open = useStore(chrome, (s) => s.showNewTab);
  const step = useStore(chrome, (s) => s.newTabStep);
  const models = useStore(model.lists, (l) => l.models);
  const ref = useRef<HTMLDivElement>(null);
  const menu = useRef<HTMLDivElement>(null);
  const close = () => chrome.set({ showNewTab: false });
  // The menu takes the focus when it opens and at each step (its first option after the back
  // button); it closes on a press outside it or when the focus leaves it, and gives the focus back
  // to where it was when it opened.
  const onMenuKeyDown = useMenuFocus({ open, wrap: ref, menu, step, onClose: close, fallback: activeTabOrButton });

  const back = (
    <button
      type="button"
      className="tab-back"
      role="menuitem"
      title="Back"
      aria-label="Back"
      onClick={() => chrome.set({ newTabStep: 'pick' })}
    >
      <Icon name="arrow_back" small />
    </button>
  );

  return (
    <div className="tab-add-wrap" ref={ref}>
      <button
        type="button"
        className="tab-add"
        title="New tab (⌘T)"
        aria-haspopup="menu"
        aria-expanded={open}
        aria-keyshortcuts="Control+T Meta+T"
        onClick={() => chrome.set((s) => ({ showNewTab: !s.showNewTab }))}
      >
        + ▾
      </button>
      {open && (
        <div className="tab-dropdown" role="menu" aria-label="New tab" ref={menu} onKeyDown={onMenuKeyDown}>
          {step === 'pick' && (
            <>
              <div className="tab-group-label">What do you want to open?</div>
              <button
                type="button"
                className="tab-option tab-option-big"
                role="menuitem"
                onClick={() => chrome.set({ newTabStep: 'chat' })}
              >
                <Icon name="chat_bubble" />
                <span className="tab-option-text">
                  <span className="tab-option-title">Chat</span>
                  <span className="tab-option-desc">Talk to a local model via Ollama</span>
                </span>
              </button>
              <button
                type="button"
                className="tab-option tab-option-big"
                role="menuitem"
                onClick={() => chrome.set({ newTabStep: 'shell' })}
              >
                <Icon name="terminal" />
                <span className="tab-option-text">
                  <span className="tab-option-title">Shell</span>
                  <span className="tab-option-desc">Open an agent terminal (Claude, Codex, etc.)</span>
                </span>
              </button>
            </>
          )}
          {step === 'chat' && (
            <>
              {back}
              <div className="tab-group-label">Pick a model</div>
              {models.length === 0 ? (
                <div className="tab-group-empty">
                  No Ollama models. Run <code>ollama pull llama3.1</code>
                </div>
              ) : (
                models.map((m) => (
                  <button
                    key={m.name}
                    type="button"
                    className="tab-option"
                    role="menuitem"
                    onClick={() => chat.startNewChatWithModel(m.name)}
                  >
                    <AgentIcon name={m.name} />
                    <span>{m.name}</span>
                  </button>
                ))
              )}
            </>
          )}
          {step === 'shell' && (
            <>
              {back}
              <div className="tab-group-label">Pick an agent</div>
              {AGENTS.map((a) => (
                <button
                  key={a.agent}
                  type="button"
                  className="tab-option"
                  role="menuitem"
                  onClick={() => {
                    chrome.set({ showNewTab: false, newTabStep: 'pick' });
                    void terminals.addShell(a.agent);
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

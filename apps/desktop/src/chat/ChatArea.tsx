import { useEffect, useRef, type ReactNode } from 'react';
import { Markdown } from './Markdown';
import { MessageCopyButton } from './CopyButton';
import { WARNING, type ChatActions, type ChatState } from './useChatActions';

export interface QuickActions {
  /** Opens the "New project" dialog. */
  newProject: () => void;
  /** Opens the new-tab menu at the step it was left at. */
  openShellMenu: () => void;
  /** Selects another view of the shell ("marketplace", "connectors"). */
  selectView: (view: 'marketplace' | 'connectors') => void;
}

const QUICK_CARDS = [
  { symbol: 'create_new_folder', title: 'New project', line: 'Group chats, skills, and connectors.' },
  { symbol: 'terminal', title: 'Open a shell', line: 'Claude Code, Codex, Cursor, or Ollama.' },
  { symbol: 'storefront', title: 'Install a skill', line: 'Browse the marketplace for ready-made skills.' },
  { symbol: 'hub', title: 'Connect a tool', line: 'HubSpot, Google Ads, Meta, Slack, and more.' },
] as const;

function Welcome({ actions }: { actions: QuickActions }) {
  const clicks = [
    actions.newProject,
    actions.openShellMenu,
    () => actions.selectView('marketplace'),
    () => actions.selectView('connectors'),
  ];
  return (
    <div className="chat-welcome">
      <h1>What can I help with?</h1>
      <p className="muted">Chat with a local model via Ollama, or jump into a quick action.</p>
      <div className="quick-cards">
        {QUICK_CARDS.map((card, i) => (
          <button type="button" key={card.title} className="quick-card" onClick={clicks[i]}>
            <span className="material-symbols-outlined" aria-hidden="true">
              {card.symbol}
            </span>
            <span className="quick-card-title">{card.title}</span>
            <span className="quick-card-line">{card.line}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

/** Home's chat area: the messages or the welcome screen, then the composer and the footer. */
export function ChatArea({
  state,
  chat,
  actions,
  footer,
}: {
  state: ChatState;
  chat: ChatActions;
  actions: QuickActions;
  footer?: ReactNode;
}) {
  const list = useRef<HTMLDivElement>(null);
  const messages = state.activeChat?.messages ?? [];
  // The reply streams into the chat it was sent to; another chat on show does not wait on it.
  const streamingHere = state.sending && chat.streamingChatId !== null && chat.streamingChatId === state.activeChatId;

  // Jump to the bottom when a message is added or the reply starts or ends; a reply growing token
  // by token leaves the scroll position to the user.
  useEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [messages.length, state.sending]);

  const modelValue = state.activeChat ? state.activeChat.model : state.selectedModel;
  const canSend = state.draft.trim() !== '' && state.selectedModel !== '';

  return (
    <div className="chat-area">
      <div className="chat-messages" ref={list}>
        <div className="chat-column">
          {!state.activeChatId && messages.length === 0 ? (
            <Welcome actions={actions} />
          ) : (
            messages.map((m, i) =>
              m.role === 'user' ? (
                <div key={i} className="message message-user">
                  <div className="bubble">{m.content}</div>
                </div>
              ) : (
                <div key={i} className="message message-assistant">
                  <Markdown text={m.content} />
                  {m.content !== '' && !(streamingHere && i === messages.length - 1) && (
                    <MessageCopyButton text={m.content} />
                  )}
                </div>
              ),
            )
          )}
          {streamingHere && <div className="message message-assistant thinking">thinking…</div>}
        </div>
      </div>

      <div className="composer">
        {chat.composerError !== null && (
          <p className="composer-error" role="alert">
            {WARNING + chat.composerError}
          </p>
        )}
        <textarea
          className="composer-input"
          placeholder="Send a message"
          rows={1}
          value={state.draft}
          onChange={(e) => chat.setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void chat.send();
            }
          }}
        />
        <div className="composer-row">
          <button type="button" className="icon-button" title="Attach" aria-label="Attach">
            <span className="material-symbols-outlined" aria-hidden="true">
              add
            </span>
          </button>
          <select
            className="model-select"
            aria-label="Model"
            value={state.models.length === 0 ? '' : modelValue}
            disabled={state.models.length === 0}
            onChange={(e) => void chat.changeModel(e.target.value)}
          >
            {state.models.length === 0 ? (
              <option value="">no models</option>
            ) : (
              state.models.map((m) => (
                <option key={m.name} value={m.name}>
                  {m.name}
                </option>
              ))
            )}
          </select>
          <span className="composer-spacer" />
          {state.sending ? (
            <button type="button" className="stop-button" title="Stop" aria-label="Stop" onClick={chat.stopStreaming}>
              <span className="stop-square" />
            </button>
          ) : (
            <button
              type="button"
              className="send-button"
              title="Send"
              aria-label="Send"
              disabled={!canSend}
              onClick={() => void chat.send()}
            >
              <span className="material-symbols-outlined" aria-hidden="true">
                arrow_upward
              </span>
            </button>
          )}
        </div>
      </div>
      {footer}
    </div>
  );
}

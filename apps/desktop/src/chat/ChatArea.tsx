import { lazy, memo, Suspense, useEffect, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import type { Message } from '../records';
import { useStore } from '../store';
import { focusIsLost, Icon } from '../ui';
import { WARNING, type ChatController, type ChatState } from './controller';
import { MessageCopyButton } from './CopyButton';
import { firstDrawn, nextDrawn, scrollAfterAdding, STILL_FRAMES, stillFrames, waitsForFrame, type ListGeometry } from './opening';
import { warmUpWith } from './warmUp';

// The Markdown renderer with its GitHub extensions is the largest part of the chat's code, and the
// first screen shows no reply: it is fetched once the chat view is on show, and a reply drawn before
// it has arrived shows as plain text for that moment. A message drawn after it arrived uses it at
// once, without the plain text's frame, whose height would differ.
type MarkdownView = typeof import('./Markdown').Markdown;
let loadedMarkdown: MarkdownView | null = null;
const fetchMarkdown = () =>
  import('./Markdown').then((m) => {
    loadedMarkdown = m.Markdown;
    return { default: m.Markdown };
  });
const LazyMarkdown = lazy(fetchMarkdown);

function Reply({ text }: { text: string }) {
  // Chosen once per message: a message whose renderer changed type would be drawn anew.
  const [Loaded] = useState(() => loadedMarkdown);
  if (Loaded) return <Loaded text={text} />;
  return (
    <Suspense fallback={<div className="md">{text}</div>}>
      <LazyMarkdown text={text} />
    </Suspense>
  );
}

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
    <div className="welcome">
      <h1>What can I help with?</h1>
      <p className="muted">Chat with a local model via Ollama, or jump into a quick action.</p>
      <div className="quick-actions">
        {QUICK_CARDS.map((card, i) => (
          <button type="button" key={card.title} className="quick-card" onClick={clicks[i]}>
            <Icon name={card.symbol} />
            <span className="quick-title">{card.title}</span>
            <span className="quick-desc">{card.line}</span>
          </button>
        ))}
      </div>
    </div>
  );
}

// A reply grows by replacing its last message only; the messages before it keep their records
// and are not drawn again for each token.
const MessageRow = memo(function MessageRow({ message, copyable }: { message: Message; copyable: boolean }) {
  if (message.role === 'user')
    return (
      <div className="msg user">
        <div className="bubble">{message.content}</div>
      </div>
    );
  return (
    <div className="msg assistant">
      <div className="bubble">
        <Reply text={message.content} />
      </div>
      {copyable && (
        <div className="msg-actions">
          <MessageCopyButton text={message.content} />
        </div>
      )}
    </div>
  );
});

const NO_MESSAGES: Message[] = [];

/** No font the page asked for is still on its way (a page without a font set has nothing to wait for). */
function fontsLoaded(): boolean {
  return !('fonts' in document) || document.fonts.status === 'loaded';
}

/**
 * Whether a reply is being sent into the chat on show (or into the one being created for it): its
 * tokens must not move the list, so nothing holds the list at its bottom meanwhile.
 */
function replyOnShow(s: ChatState): boolean {
  return s.sending && (s.streamingChatId === null || s.streamingChatId === s.activeChatId);
}

// However long the page keeps failing to settle (a font that never arrives), an opened chat stops
// being held at its bottom after this long.
const KEEP_AT_BOTTOM_MS = 10_000;

/** The messages drawn of the chat on show: from the index `from` on, for the chat `id`. */
interface Drawn {
  id: string | null;
  from: number;
}

function Messages({ chat, actions }: { chat: ChatController; actions: QuickActions }) {
  const list = useRef<HTMLDivElement>(null);
  const messages = useStore(chat.store, (s) => s.activeChat?.messages ?? NO_MESSAGES);
  const openedId = useStore(chat.store, (s) => s.activeChat?.id ?? null);
  const selected = useStore(chat.store, (s) => s.activeChatId !== null);
  const title = useStore(chat.store, (s) => s.activeChat?.title || 'Chat');
  const sending = useStore(chat.store, (s) => s.sending);
  // The reply streams into the chat it was sent to; another chat on show does not wait on it.
  const streamingHere = useStore(chat.store, (s) => s.sending && s.streamingChatId !== null && s.streamingChatId === s.activeChatId);

  // A chat put on show starts with its last messages; the older ones follow frame by frame.
  const [drawn, setDrawn] = useState<Drawn>(() => ({ id: openedId, from: firstDrawn(messages.length) }));
  let from = drawn.from;
  if (drawn.id !== openedId) {
    from = firstDrawn(messages.length);
    setDrawn({ id: openedId, from });
  }
  from = Math.min(from, messages.length);
  // The list's geometry just before a batch of older messages goes in above the others, and the
  // first message drawn as the page holds it, for the frames that keep an opened chat in place.
  const beforeBatch = useRef<(ListGeometry & { id: string | null }) | null>(null);
  const drawnFrom = useRef(from);
  useLayoutEffect(() => void (drawnFrom.current = from), [from]);
  // While set, the chat just opened is kept at its bottom until it has settled.
  const keepAtBottom = useRef(false);

  // The renderer of replies is fetched while the first screen shows, so that an opened chat is
  // drawn with it at once and not first as plain text whose height then changes.
  useEffect(
    () =>
      void fetchMarkdown().then(
        (m) => warmUpWith(m.default),
        () => {},
      ),
    [],
  );

  // Jump to the bottom when a chat is opened, a message is added or the reply starts or ends; a
  // reply growing token by token leaves the scroll position to the user.
  useLayoutEffect(() => {
    const el = list.current;
    if (el) el.scrollTop = el.scrollHeight;
  }, [openedId, messages.length, sending]);

  // An opened chat stays at its bottom while its older messages come in, a late font or the reply
  // renderer changes the heights of its messages, until the list has been still for some frames,
  // unless the user scrolls, clicks or types in it first.
  useEffect(() => {
    const el = list.current;
    if (!el || openedId === null || replyOnShow(chat.store.get())) return;
    keepAtBottom.current = true;
    const release = () => void (keepAtBottom.current = false);
    const inputs = ['wheel', 'pointerdown', 'keydown', 'touchstart'] as const;
    for (const type of inputs) el.addEventListener(type, release, { passive: true });
    const deadline = performance.now() + KEEP_AT_BOTTOM_MS;
    let still = 0;
    let previousHeight = -1;
    let frame = requestAnimationFrame(function hold(now) {
      if (!keepAtBottom.current || replyOnShow(chat.store.get()) || now > deadline) return release();
      const scrollHeight = el.scrollHeight;
      if (el.scrollTop + el.clientHeight < scrollHeight - 1) el.scrollTop = scrollHeight;
      const allDrawn = drawnFrom.current === 0;
      still = stillFrames(still, { allDrawn, fontsLoaded: fontsLoaded(), scrollHeight, previousHeight });
      previousHeight = scrollHeight;
      if (still >= STILL_FRAMES) return release();
      frame = requestAnimationFrame(hold);
    });
    return () => {
      cancelAnimationFrame(frame);
      for (const type of inputs) el.removeEventListener(type, release);
      release();
    };
  }, [openedId, chat.store]);

  // The next batch of older messages: once the first screen is shown, then one after the other.
  useEffect(() => {
    if (from === 0) return;
    const addBatch = () => {
      const el = list.current;
      beforeBatch.current = el && { id: openedId, scrollTop: el.scrollTop, scrollHeight: el.scrollHeight };
      setDrawn((d) => (d.id === openedId ? { id: d.id, from: nextDrawn(Math.min(d.from, messages.length), messages.length) } : d));
    };
    if (waitsForFrame(from, messages.length)) {
      // The frame after the one that draws the first screen: by then that screen is shown.
      let frame = requestAnimationFrame(() => (frame = requestAnimationFrame(addBatch)));
      return () => cancelAnimationFrame(frame);
    }
    const timer = setTimeout(addBatch, 0);
    return () => clearTimeout(timer);
  }, [from, openedId, messages.length]);

  // Older messages went in above: what was on the screen stays there.
  useLayoutEffect(() => {
    const el = list.current;
    const before = beforeBatch.current;
    beforeBatch.current = null;
    if (el && before && before.id === openedId) el.scrollTop = scrollAfterAdding(before, el.scrollHeight, keepAtBottom.current);
  }, [from, openedId]);

  return (
    <div className="messages" ref={list}>
      {!selected && messages.length === 0 ? (
        <Welcome actions={actions} />
      ) : (
        <>
          {/* The chat's title heads its messages for a screen reader, as a page's heading does. */}
          <h1 className="visually-hidden">{title}</h1>
          {messages.slice(from).map((m, k) => {
            const i = from + k;
            return <MessageRow key={i} message={m} copyable={m.content !== '' && !(streamingHere && i === messages.length - 1)} />;
          })}
        </>
      )}
      {streamingHere && (
        <div className="msg assistant">
          <div className="bubble thinking">thinking…</div>
        </div>
      )}
    </div>
  );
}

function Composer({ chat }: { chat: ChatController }) {
  const draft = useStore(chat.store, (s) => s.draft);
  const sending = useStore(chat.store, (s) => s.sending);
  const selectedModel = useStore(chat.store, (s) => s.selectedModel);
  const modelValue = useStore(chat.store, (s) => (s.activeChat ? s.activeChat.model : s.selectedModel));
  const composerError = useStore(chat.store, (s) => s.composerError);
  const models = useStore(chat.lists, (l) => l.models);
  const canSend = draft.trim() !== '' && selectedModel !== '';
  // The stop button goes when the reply ends, stopped or not; the focus it had goes to the composer.
  const field = useRef<HTMLTextAreaElement>(null);
  const wasSending = useRef(sending);
  useLayoutEffect(() => {
    if (wasSending.current && !sending && focusIsLost()) field.current?.focus();
    wasSending.current = sending;
  }, [sending]);

  return (
    <div className="composer-wrap">
      {composerError !== null && (
        <p className="footer-note err" role="alert">
          {WARNING + composerError}
        </p>
      )}
      <div className="composer">
        <textarea
          ref={field}
          placeholder="Send a message"
          rows={1}
          value={draft}
          onChange={(e) => chat.setDraft(e.target.value)}
          onKeyDown={(e) => {
            if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
              e.preventDefault();
              void chat.send();
            }
          }}
        />
        <div className="composer-row">
          <span className="composer-left">
            <button type="button" className="icon-btn small" title="Attach" aria-label="Attach">
              <Icon name="add" small />
            </button>
            <select
              className="model-pick"
              aria-label="Model"
              value={models.length === 0 ? '' : modelValue}
              disabled={models.length === 0}
              onChange={(e) => void chat.changeModel(e.target.value)}
            >
              {models.length === 0 ? (
                <option value="">no models</option>
              ) : (
                models.map((m) => (
                  <option key={m.name} value={m.name}>
                    {m.name}
                  </option>
                ))
              )}
            </select>
          </span>
          {/* Two elements, not one that changes: the stop button's focus must not stay on a Send
              button that is disabled, which drops it. */}
          {sending ? (
            <button type="button" key="stop" className="send streaming" title="Stop" aria-label="Stop" onClick={chat.stopStreaming}>
              <span className="send-stop" />
            </button>
          ) : (
            <button
              type="button"
              key="send"
              className="send"
              title="Send"
              aria-label="Send"
              disabled={!canSend}
              onClick={() => void chat.send()}
            >
              <Icon name="arrow_upward" small />
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

/**
 * Home's chat area: the messages or the welcome screen, then the composer and the footer. The
 * message list and the composer subscribe apart, so that typing does not draw the messages again
 * and a streaming reply does not draw the composer again.
 */
export function ChatArea({ chat, actions, footer }: { chat: ChatController; actions: QuickActions; footer?: ReactNode }) {
  return (
    <div className="chat-area">
      <Messages chat={chat} actions={actions} />
      <Composer chat={chat} />
      {footer}
    </div>
  );
}

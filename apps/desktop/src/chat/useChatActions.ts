import { useEffect, useMemo, useRef, useState } from 'react';
import type { Chat, ChatSummary, Message, ModelInfo } from '../records';
import { listChats } from '../bridge';
import { createChat, getChat, updateChatModel } from './api';
import { failureText, isAbort, streamReply } from './stream';

/** An open chat in the tab bar. */
export interface ChatTab {
  chatId: string;
  model: string;
  title: string;
}

/** The mark before every failure shown in a chat. */
export const WARNING = '\u26A0\uFE0E ';

/** A chat tab's label: the same prefix for every provider. */
export const chatTabLabel = (model: string) => `ollama:${model}`;

/** The part of the root view's state that the chat area reads and changes. */
export interface ChatState {
  models: ModelInfo[];
  chats: ChatSummary[];
  openChats: ChatTab[];
  activeChatId: string | null;
  activeChat: Chat | null;
  selectedModel: string;
  draft: string;
  sending: boolean;
}

/** A change of that state; it may also bring the main pane to Home (the view "chat", no terminal). */
export type ChatPatch = Partial<ChatState> & { view?: 'chat'; activeTabId?: null; showNewTab?: false; newTabStep?: 'pick' };

/** How the chat operations reach the root view's state. */
export interface ChatStore {
  state: ChatState;
  update: (patch: ChatPatch | ((s: ChatState) => ChatPatch)) => void;
  workspace: string;
}

const HOME = { activeTabId: null, view: 'chat' } as const;

function appendToReply(chat: Chat, text: string): Chat {
  const last = chat.messages[chat.messages.length - 1];
  if (!last || last.role !== 'assistant') return chat;
  return { ...chat, messages: [...chat.messages.slice(0, -1), { ...last, content: last.content + text }] };
}

function appendMessage(chat: Chat, message: Message): Chat {
  return { ...chat, messages: [...chat.messages, message] };
}

function withTab(tabs: ChatTab[], tab: ChatTab): ChatTab[] {
  return tabs.some((t) => t.chatId === tab.chatId) ? tabs : [...tabs, tab];
}

export type ChatActions = ReturnType<typeof useChatActions>;

/**
 * The chat operations of the signed-in interface. Called once in the root view, which holds the
 * state, so that leaving Home and coming back shows the same chat and draft.
 */
export function useChatActions({ state, update, workspace }: ChatStore) {
  const { activeChatId, models, selectedModel } = state;
  // Failures and the streaming chat concern only the chat area, so they stay here.
  const [composerError, setComposerError] = useState<string | null>(null);
  const [streamingChatId, setStreamingChatId] = useState<string | null>(null);
  // The reply that is streaming: the chat it was sent to, kept apart from whatever is on show.
  const streaming = useRef<{ chatId: string; chat: Chat } | null>(null);
  // A chat that `send` created and selected itself: its record on show is the local one (the
  // user's message, the reply and any warning), which a load from the daemon must not replace,
  // even when the reply has already ended by the time the selection is seen.
  const selectedBySend = useRef<string | null>(null);
  const abort = useRef<AbortController | null>(null);
  const latest = useRef(state);
  latest.current = state;

  // The first model of the list is the default until the user picks one.
  useEffect(() => {
    if (!selectedModel && models.length > 0) update({ selectedModel: models[0].name });
  }, [models, selectedModel, update]);

  // Loading on selection. A load that finishes after the selection moved on is dropped, and the
  // chat a reply streams into is shown from its local record, which holds the reply so far.
  useEffect(() => {
    if (selectedBySend.current !== activeChatId) selectedBySend.current = null;
    if (!activeChatId) {
      update({ activeChat: null });
      return;
    }
    if (selectedBySend.current === activeChatId) return;
    if (streaming.current?.chatId === activeChatId) {
      update({ activeChat: streaming.current.chat });
      return;
    }
    let current = true;
    getChat(workspace, activeChatId).then(
      (chat) => current && update({ activeChat: chat }),
      () => current && update({ activeChat: null }),
    );
    return () => {
      current = false;
    };
  }, [workspace, activeChatId, update]);

  return useMemo(() => {
    /** Changes the streaming chat's record and shows the change when that chat is on show. */
    const updateStreaming = (change: (chat: Chat) => Chat) => {
      const s = streaming.current;
      if (!s) return;
      s.chat = change(s.chat);
      const record = s.chat;
      update((st) => (st.activeChatId === record.id ? { activeChat: record } : {}));
    };

    const refreshChats = async () => {
      const chats = await listChats(workspace);
      update({ chats });
    };

    const newChat = () => update({ ...HOME, activeChatId: null, activeChat: null, draft: '' });

    const openChatAsTab = (chatId: string, model: string, title: string) =>
      update((s) => ({ openChats: withTab(s.openChats, { chatId, model, title }), activeChatId: chatId, ...HOME, draft: '' }));

    const closeChatTab = (chatId: string) =>
      update((s) => ({
        openChats: s.openChats.filter((t) => t.chatId !== chatId),
        ...(s.activeChatId === chatId ? { activeChatId: null } : {}),
      }));

    const openFromRecents = (id: string) => {
      const chat = latest.current.chats.find((c) => c.id === id);
      if (chat) openChatAsTab(chat.id, chat.model, chat.title);
      else update({ ...HOME, activeChatId: id, draft: '' });
    };

    const startNewChatWithModel = async (model: string) => {
      update({ showNewTab: false, newTabStep: 'pick', selectedModel: model, draft: '' });
      try {
        const chat = await createChat(workspace, model);
        update((s) => ({
          openChats: withTab(s.openChats, { chatId: chat.id, model: chat.model, title: chat.title || 'New Chat' }),
          activeChatId: chat.id,
          activeChat: chat,
          ...HOME,
        }));
        await refreshChats();
      } catch (failure) {
        console.error('create chat failed', failure);
      }
    };

    const changeModel = async (model: string) => {
      const id = latest.current.activeChatId;
      if (!id) return update({ selectedModel: model });
      if (streaming.current?.chatId === id) streaming.current.chat = { ...streaming.current.chat, model };
      update((s) => ({
        selectedModel: model,
        activeChat: s.activeChat && s.activeChat.id === id ? { ...s.activeChat, model } : s.activeChat,
        openChats: s.openChats.map((t) => (t.chatId === id ? { ...t, model } : t)),
      }));
      try {
        await updateChatModel(workspace, id, model);
        await refreshChats();
      } catch (failure) {
        console.error('update chat model failed', failure);
      }
    };

    const send = async () => {
      const { draft, sending, selectedModel, activeChatId, activeChat } = latest.current;
      const content = draft.trim();
      if (!content || sending || !selectedModel) return;
      // Marked at once, so that a second Enter before the next render cannot start another reply.
      latest.current = { ...latest.current, sending: true, draft: '' };
      update({ sending: true, draft: '' });
      setComposerError(null);
      const user: Message = { role: 'user', content };
      try {
        let chatId = activeChatId;
        if (!chatId) {
          let created: Chat;
          try {
            created = await createChat(workspace, selectedModel);
          } catch (failure) {
            // With no chat to hold a warning, the message goes back to the composer with the error.
            update({ draft: content });
            setComposerError(failureText(failure));
            return;
          }
          const record = appendMessage({ ...created, messages: [user] }, { role: 'assistant', content: '' });
          chatId = created.id;
          streaming.current = { chatId, chat: record };
          selectedBySend.current = chatId;
          update((s) => ({
            openChats: withTab(s.openChats, { chatId: created.id, model: created.model, title: 'New Chat' }),
            activeChatId: created.id,
            activeChat: record,
          }));
        } else {
          const shown = activeChat && activeChat.id === chatId ? activeChat : null;
          const base = shown ?? { id: chatId, title: '', model: selectedModel, created_at: 0, messages: [] };
          const record = appendMessage(appendMessage(base, user), { role: 'assistant', content: '' });
          streaming.current = { chatId, chat: record };
          update((s) => (s.activeChatId === record.id ? { activeChat: record } : {}));
        }

        setStreamingChatId(chatId);
        const controller = new AbortController();
        abort.current = controller;
        const id = chatId;
        try {
          await streamReply(workspace, id, content, (token) => updateStreaming((c) => appendToReply(c, token)), controller.signal);
          await refreshChats();
          const loaded = await getChat(workspace, id);
          update((s) => ({ openChats: s.openChats.map((t) => (t.chatId === id ? { ...t, title: loaded.title } : t)) }));
        } catch (failure) {
          if (!isAbort(failure)) {
            updateStreaming((c) => appendMessage(c, { role: 'assistant', content: WARNING + failureText(failure) }));
          }
        }
      } finally {
        abort.current = null;
        streaming.current = null;
        setStreamingChatId(null);
        update({ sending: false });
      }
    };

    const stopStreaming = () => abort.current?.abort();

    return {
      refreshChats,
      newChat,
      openChatAsTab,
      closeChatTab,
      openFromRecents,
      startNewChatWithModel,
      changeModel,
      send,
      stopStreaming,
      setDraft: (draft: string) => update({ draft }),
      /** The last failure to create a chat from the composer, shown above it. */
      composerError,
      /** The chat a reply is streaming into, if any. */
      streamingChatId,
    };
  }, [update, workspace, composerError, streamingChatId]);
}

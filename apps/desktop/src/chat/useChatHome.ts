import { useCallback, useEffect, useRef, useState } from 'react';
import { createChat, getChat, listChats, updateChatModel, type Chat, type ChatSummary, type Message, type ModelInfo } from './api';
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

export interface ChatHomeOptions {
  workspace: string;
  models: ModelInfo[];
  /** Brings the main pane to Home: no terminal tab active and the view "chat". */
  showHome: () => void;
}

export type ChatHome = ReturnType<typeof useChatHome>;

/** The reply that is streaming: the chat it was sent to, kept apart from whatever is on show. */
interface Streaming {
  chatId: string;
  chat: Chat;
}

function appendToReply(chat: Chat, text: string): Chat {
  const last = chat.messages[chat.messages.length - 1];
  if (!last || last.role !== 'assistant') return chat;
  return { ...chat, messages: [...chat.messages.slice(0, -1), { ...last, content: last.content + text }] };
}

function appendMessage(chat: Chat, message: Message): Chat {
  return { ...chat, messages: [...chat.messages, message] };
}

/**
 * The chat state of the signed-in interface and the operations on it. It is meant to be called in
 * the root view, so that leaving Home and coming back shows the same chat and draft.
 */
export function useChatHome({ workspace, models, showHome }: ChatHomeOptions) {
  const [chats, setChats] = useState<ChatSummary[]>([]);
  const [openChats, setOpenChats] = useState<ChatTab[]>([]);
  const [activeChatId, setActiveChatId] = useState<string | null>(null);
  const [activeChat, setActiveChat] = useState<Chat | null>(null);
  const [selectedModel, setSelectedModel] = useState('');
  const [draft, setDraft] = useState('');
  const [sending, setSending] = useState(false);
  const [composerError, setComposerError] = useState<string | null>(null);
  const [streamingChatId, setStreamingChatId] = useState<string | null>(null);

  const activeChatIdRef = useRef<string | null>(null);
  const streaming = useRef<Streaming | null>(null);
  const abort = useRef<AbortController | null>(null);

  const select = useCallback((id: string | null) => {
    activeChatIdRef.current = id;
    setActiveChatId(id);
  }, []);

  // The first model of the list is the default until the user picks one.
  useEffect(() => {
    if (!selectedModel && models.length > 0) setSelectedModel(models[0].name);
  }, [models, selectedModel]);

  // Loading on selection. A load that finishes after the selection moved on is dropped, and the
  // chat a reply streams into is shown from its local record, which holds the reply so far.
  useEffect(() => {
    if (!activeChatId) {
      setActiveChat(null);
      return;
    }
    if (streaming.current?.chatId === activeChatId) {
      setActiveChat(streaming.current.chat);
      return;
    }
    let current = true;
    getChat(workspace, activeChatId).then(
      (chat) => current && setActiveChat(chat),
      () => current && setActiveChat(null),
    );
    return () => {
      current = false;
    };
  }, [workspace, activeChatId]);

  /** Changes the streaming chat's record and shows the change when that chat is on show. */
  const updateStreaming = useCallback((change: (chat: Chat) => Chat) => {
    const s = streaming.current;
    if (!s) return;
    s.chat = change(s.chat);
    if (activeChatIdRef.current === s.chatId) setActiveChat(s.chat);
  }, []);

  const refreshChats = useCallback(async () => {
    setChats(await listChats(workspace));
  }, [workspace]);

  const addTab = useCallback((tab: ChatTab) => {
    setOpenChats((tabs) => (tabs.some((t) => t.chatId === tab.chatId) ? tabs : [...tabs, tab]));
  }, []);

  const newChat = useCallback(() => {
    showHome();
    select(null);
    setActiveChat(null);
    setDraft('');
  }, [showHome, select]);

  const openChatAsTab = useCallback(
    (chatId: string, model: string, title: string) => {
      addTab({ chatId, model, title });
      select(chatId);
      showHome();
      setDraft('');
    },
    [addTab, select, showHome],
  );

  const closeChatTab = useCallback(
    (chatId: string) => {
      setOpenChats((tabs) => tabs.filter((t) => t.chatId !== chatId));
      if (activeChatIdRef.current === chatId) select(null);
    },
    [select],
  );

  const openFromRecents = useCallback(
    (id: string) => {
      const chat = chats.find((c) => c.id === id);
      if (chat) return openChatAsTab(chat.id, chat.model, chat.title);
      showHome();
      select(id);
      setDraft('');
    },
    [chats, openChatAsTab, showHome, select],
  );

  const startNewChatWithModel = useCallback(
    async (model: string) => {
      setSelectedModel(model);
      setDraft('');
      try {
        const chat = await createChat(workspace, model);
        addTab({ chatId: chat.id, model: chat.model, title: chat.title || 'New Chat' });
        select(chat.id);
        setActiveChat(chat);
        showHome();
        await refreshChats();
      } catch (failure) {
        console.error('create chat failed', failure);
      }
    },
    [workspace, addTab, select, showHome, refreshChats],
  );

  const changeModel = useCallback(
    async (model: string) => {
      setSelectedModel(model);
      const id = activeChatIdRef.current;
      if (!id) return;
      setActiveChat((chat) => (chat && chat.id === id ? { ...chat, model } : chat));
      if (streaming.current?.chatId === id) streaming.current.chat = { ...streaming.current.chat, model };
      setOpenChats((tabs) => tabs.map((t) => (t.chatId === id ? { ...t, model } : t)));
      try {
        await updateChatModel(workspace, id, model);
        await refreshChats();
      } catch (failure) {
        console.error('update chat model failed', failure);
      }
    },
    [workspace, refreshChats],
  );

  const send = useCallback(async () => {
    const content = draft.trim();
    if (!content || sending || !selectedModel) return;
    setSending(true);
    setDraft('');
    setComposerError(null);
    const user: Message = { role: 'user', content };
    try {
      let chatId = activeChatIdRef.current;
      let base: Chat;
      if (!chatId) {
        let created: Chat;
        try {
          created = await createChat(workspace, selectedModel);
        } catch (failure) {
          // With no chat to hold a warning, the message goes back to the composer with the error.
          setDraft(content);
          setComposerError(failureText(failure));
          return;
        }
        chatId = created.id;
        base = { ...created, messages: [user] };
        streaming.current = { chatId, chat: appendMessage(base, { role: 'assistant', content: '' }) };
        addTab({ chatId, model: created.model, title: 'New Chat' });
        select(chatId);
        setActiveChat(streaming.current.chat);
      } else {
        const shown = activeChat && activeChat.id === chatId ? activeChat : null;
        base = appendMessage(
          shown ?? { id: chatId, title: '', model: selectedModel, created_at: 0, messages: [] },
          user,
        );
        streaming.current = { chatId, chat: appendMessage(base, { role: 'assistant', content: '' }) };
        setActiveChat(streaming.current.chat);
      }

      setStreamingChatId(chatId);
      const controller = new AbortController();
      abort.current = controller;
      const id = chatId;
      try {
        await streamReply(workspace, id, content, (token) => updateStreaming((c) => appendToReply(c, token)), controller.signal);
        await refreshChats();
        const loaded = await getChat(workspace, id);
        setOpenChats((tabs) => tabs.map((t) => (t.chatId === id ? { ...t, title: loaded.title } : t)));
      } catch (failure) {
        if (!isAbort(failure)) {
          updateStreaming((c) => appendMessage(c, { role: 'assistant', content: WARNING + failureText(failure) }));
        }
      }
    } finally {
      abort.current = null;
      streaming.current = null;
      setStreamingChatId(null);
      setSending(false);
    }
  }, [draft, sending, selectedModel, workspace, activeChat, addTab, select, updateStreaming, refreshChats]);

  const stopStreaming = useCallback(() => abort.current?.abort(), []);

  return {
    workspace,
    models,
    chats,
    setChats,
    refreshChats,
    openChats,
    activeChatId,
    activeChat,
    selectedModel,
    draft,
    setDraft,
    sending,
    /** The chat a reply is streaming into, if any. */
    streamingChatId,
    composerError,
    newChat,
    openChatAsTab,
    closeChatTab,
    openFromRecents,
    startNewChatWithModel,
    changeModel,
    send,
    stopStreaming,
  };
}

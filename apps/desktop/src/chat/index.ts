export { ChatArea, type QuickActions } from './ChatArea';
export { useChatActions, chatTabLabel, type ChatActions, type ChatState, type ChatStore, type ChatTab } from './useChatActions';

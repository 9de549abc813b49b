export { ChatArea, type QuickActions } from './ChatArea';
export {
  createChatController,
  chatTabLabel,
  initialChatState,
  type ChatController,
  type ChatHost,
  type ChatState,
  type ChatTab,
} from './controller';

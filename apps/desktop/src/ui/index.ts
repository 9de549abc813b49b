// Shared interface pieces that every feature folder may import.
export { Icon } from './Icon';
export { SYMBOLS, type SymbolName } from './symbols';
export { NavItem, type NavItemProps } from './NavItem';
export { WorkspaceLogo, logoHue, logoLetter } from './WorkspaceLogo';
export { ProjectDot } from './ProjectDot';
export { AgentIcon, agentIcon } from './AgentIcon';
export { showAlert, askConfirm } from './dialogs';
export { DaemonNote } from './DaemonNote';
export { CHAT_PANEL_ID, TAB_CLOSE_HINT_ID, tabElementId, terminalPanelId } from './tabIds';
export { focusIsLost, focusWhenShown } from './focus';
